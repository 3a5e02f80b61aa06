// The SeekHead: where the Segment's other top-level elements lie, so that a
// reader can go straight to them. Its payload is a list of Seek entries:
//
//     SeekHead 11 4D 9B 74 | size
//       Seek 4D BB | size
//         SeekID 53 AB | size | the target's ID, length marker included
//                              (Info: 15 49 A9 66)
//         SeekPosition 53 AC | size | the target's first byte, relative to
//                                    the Segment payload, big-endian
//       Seek ...
//       Void EC | size | zeros
//
// This package's writer makes every entry 21 bytes, a SeekID of 4 bytes and
// a SeekPosition of 8 (kSeekEntrySize, layout.h), whose positions close()
// fills in; when there are no Cues, a Void of the same 21 bytes takes the
// place of the Cues entry, so that the SeekHead keeps its size.
//
// parse_seek_head lists what a payload holds, whatever it holds, and judges
// nothing: the Cues index takes the entry it needs from any file, while the
// repair refuses every entry its writer does not make. It reads only the
// bytes it is given.
#pragma once

#include <cstdint>
#include <vector>

namespace kest::mkv {

// A child of the SeekHead. Offsets count from the payload's first byte.
struct SeekEntry {
  uint32_t id = 0;           // the child's element ID: ids::kSeek, ids::kVoid or any other
  uint64_t offset = 0;       // first byte of the child's ID
  uint64_t size = 0;         // the whole child, ID and size field included
  // What a Seek holds (other children are not read into). Where a field
  // comes twice, the last one counts.
  bool has_target = false;
  uint32_t target = 0;           // SeekID: the target's ID; 0 for a value past 32 bits
  uint64_t target_size = 0;      // SeekID's payload bytes
  bool has_position = false;
  uint64_t position = 0;         // SeekPosition, relative to the Segment payload
  uint64_t position_offset = 0;  // first byte of SeekPosition's value
  uint64_t position_size = 0;    // SeekPosition's payload bytes
  uint32_t other_fields = 0;     // children besides one SeekID and one SeekPosition
  bool whole = true;             // its children fill it exactly
  uint64_t fields_end = 0;       // one past its last whole child: where the damage lies when not whole
};

struct SeekHead {
  std::vector<SeekEntry> entries;  // every child, in order, up to any damage
  bool whole = true;               // the children fill the payload exactly
  uint64_t end = 0;                // one past the last whole child
};

// The children of the SeekHead payload `payload` (`size` bytes). A child
// that is no element head, has an unknown size or runs past the payload
// ends the list, and `whole` is false; within a Seek, the same ends its
// fields.
SeekHead parse_seek_head(const uint8_t* payload, uint64_t size);

}  // namespace kest::mkv
