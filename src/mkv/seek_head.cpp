/*
 * Lists the children of a SeekHead payload with for_each_child, recording each child's offset and
 * whole size. For a Seek child, read_seek_fields walks its fields, keeps the SeekID and
 * SeekPosition, and counts repeated or other fields. Every offset counts from the SeekHead
 * payload's first byte.
 */
#include "mkv/seek_head.h"

#include "mkv/ebml.h"
#include "mkv/ids.h"

namespace kest::mkv {

namespace {

// The fields of the Seek whose payload is `data` into `entry`, whose
// payload begins at `data_offset` of the SeekHead's.
void read_seek_fields(const uint8_t* data, const ElementHead& head, uint64_t data_offset, SeekEntry& entry) {
  // Starting at the Seek's payload start means a Seek without one whole child reports its damage
  // at its first payload byte.
  entry.fields_end = data_offset;
  entry.whole = for_each_child(data, head.size, [&](const ElementHead& field, const uint8_t* value) {
    entry.fields_end = data_offset + static_cast<uint64_t>(field.data_end());
    if (field.id == ids::kSeekId) {
      // A repeated SeekID is counted as extra, yet still overwrites the earlier value.
      if (entry.has_target) ++entry.other_fields;
      const uint64_t target = decode_uint(value, field.size);
      entry.has_target = true;
      entry.target = target <= UINT32_MAX ? static_cast<uint32_t>(target) : 0;
      entry.target_size = field.size;
    } else if (field.id == ids::kSeekPosition) {
      if (entry.has_position) ++entry.other_fields;
      entry.has_position = true;
      entry.position = decode_uint(value, field.size);
      // The field's position within the Seek payload plus the Seek payload's own offset gives an
      // offset from the SeekHead payload.
      entry.position_offset = data_offset + static_cast<uint64_t>(field.data_position);
      entry.position_size = field.size;
    } else {
      ++entry.other_fields;
    }
  });
}

}  // namespace

SeekHead parse_seek_head(const uint8_t* payload, uint64_t size) {
  SeekHead seek_head;
  seek_head.whole = for_each_child(payload, size, [&](const ElementHead& head, const uint8_t* data) {
    SeekEntry entry;
    entry.id = head.id;
    entry.offset = static_cast<uint64_t>(head.position);
    entry.size = static_cast<uint64_t>(head.data_end() - head.position);
    if (head.id == ids::kSeek) read_seek_fields(data, head, static_cast<uint64_t>(head.data_position), entry);
    seek_head.entries.push_back(entry);
    // Only whole children reach here, so `end` stops where any damage begins.
    seek_head.end = static_cast<uint64_t>(head.data_end());
  });
  return seek_head;
}

}  // namespace kest::mkv
