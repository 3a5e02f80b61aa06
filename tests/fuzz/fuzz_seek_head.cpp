// The SeekHead parser on arbitrary payloads, held against a walk written
// here from RFC 8794 alone: the same children at the same places, and for
// every Seek the same target, position and damage. The input is the payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mkv/seek_head.h"

namespace {

[[noreturn]] void fault(const char* what, unsigned long long value) {
  std::fprintf(stderr, "fuzz_seek_head: %s (%llu)\n", what, value);
  std::abort();
}

// An element head: an ID of 1 to 4 bytes whose first byte's leading zeros
// give its width, then a size VINT of 1 to 8 bytes; all value bits set in
// the size mean "unknown".
struct Head {
  uint32_t id = 0;
  uint64_t size = 0;
  size_t length = 0;  // 0: no whole head
  bool unknown = false;
};

int width_of(uint8_t first) {
  int width = 1;
  while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
  return width;  // 9 for a zero byte
}

Head head_at(const uint8_t* data, size_t available) {
  Head head;
  if (available == 0) return head;
  const size_t id_width = static_cast<size_t>(width_of(data[0]));
  if (id_width > 4 || available <= id_width) return head;
  const size_t size_width = static_cast<size_t>(width_of(data[id_width]));
  if (size_width > 8 || available < id_width + size_width) return head;
  for (size_t i = 0; i < id_width; ++i) head.id = head.id << 8 | data[i];
  uint64_t size = data[id_width] & (0xFF >> size_width);
  for (size_t i = 1; i < size_width; ++i) size = size << 8 | data[id_width + i];
  head.unknown = size == (uint64_t{1} << (7 * size_width)) - 1;
  head.size = size;
  head.length = id_width + size_width;
  return head;
}

// Calls visit(offset, head) for each whole child in [begin, end) of `data`;
// returns one past the last whole child and sets `whole`.
template <class Visit>
size_t walk(const uint8_t* data, size_t begin, size_t end, bool& whole, Visit&& visit) {
  size_t at = begin;
  whole = true;
  while (at < end) {
    const Head head = head_at(data + at, end - at);
    if (head.length == 0 || head.unknown || head.size > end - at - head.length) {
      whole = false;
      break;
    }
    visit(at, head);
    at += head.length + static_cast<size_t>(head.size);
  }
  return at;
}

uint64_t big_endian(const uint8_t* data, uint64_t size) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < size && i < 8; ++i) value = value << 8 | data[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kest::mkv::SeekHead parsed = kest::mkv::parse_seek_head(data, size);
  size_t index = 0;
  bool whole = true;
  const size_t end = walk(data, 0, size, whole, [&](size_t at, const Head& head) {
    if (index >= parsed.entries.size()) fault("a child is missing", at);
    const kest::mkv::SeekEntry& entry = parsed.entries[index++];
    if (entry.id != head.id || entry.offset != at || entry.size != head.length + head.size)
      fault("a child at another place", at);
    if (head.id != 0x4DBB) {
      if (entry.has_target || entry.has_position || entry.other_fields != 0) fault("fields read from a non-Seek", at);
      return;
    }
    bool has_target = false, has_position = false;
    uint64_t target = 0, position = 0, position_offset = 0, others = 0;
    bool fields_whole = true;
    const size_t data_at = at + head.length;
    const size_t data_end = data_at + static_cast<size_t>(head.size);
    const size_t fields_end = walk(data, data_at, data_end, fields_whole, [&](size_t field_at, const Head& field) {
      const uint8_t* value = data + field_at + field.length;
      if (field.id == 0x53AB) {
        others += has_target;
        has_target = true;
        target = big_endian(value, field.size);
      } else if (field.id == 0x53AC) {
        others += has_position;
        has_position = true;
        position = big_endian(value, field.size);
        position_offset = field_at + field.length;
      } else {
        ++others;
      }
    });
    if (entry.has_target != has_target || (has_target && entry.target != (target > 0xFFFFFFFFu ? 0 : target)))
      fault("another target", at);
    if (entry.has_position != has_position ||
        (has_position && (entry.position != position || entry.position_offset != position_offset)))
      fault("another position", at);
    if (entry.other_fields != others) fault("another count of other fields", at);
    if (entry.whole != fields_whole || entry.fields_end != fields_end) fault("other damage in a Seek", at);
  });
  if (index != parsed.entries.size()) fault("a child too many", index);
  if (parsed.whole != whole || parsed.end != end) fault("other damage", end);
  return 0;
}
