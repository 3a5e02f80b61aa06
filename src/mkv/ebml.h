// EBML (RFC 8794): the encoders of element IDs, sizes and the payload forms
// the Matroska writer uses, appended to a byte vector in memory; and the
// decoders the reader and the repair use: element heads, in memory or in a
// file, the payload forms, and a walk over the children of a master element.
//
// An element is its ID, its size and its payload:
//
//     +-----------+------------------+------------------------+
//     | ID        | size (VINT)      | payload                |
//     | 1-4 bytes | 1-8 bytes        | size bytes             |
//     +-----------+------------------+------------------------+
//
// The ID is stored as the Matroska element list writes it, length marker
// included (Cluster 0x1F43B675, SimpleBlock 0xA3), and goes out as its own
// bytes without leading zeros. A VINT of width L is the value OR'ed with the
// marker bit 2^(7L), big-endian in L bytes:
//
//     width 1   1xxxxxxx                       values 0 .. 126
//     width 2   01xxxxxx xxxxxxxx              values 0 .. 16 382
//     ...
//     width 8   00000001 xxxxxxxx * 7          values 0 .. 2^56 - 2
//
// The all-ones value of a width means "unknown size". Sizes that are only
// known later (Segment, Cluster) are written as the 8-byte unknown size and
// overwritten in place with the same width once known; a file cut short
// before that (a crash, a kill) keeps the unknown sizes, which tell readers
// to read on to the next element they know, so every frame written is found.
//
// Every encoder only appends; a size that does not fit throws
// std::length_error("MKV: element size does not fit VINT") before anything is
// appended: a value too large to store, whose kind (kest::kind_of, error.h)
// is `argument`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kest::mkv {

class FileReader;

// The largest size a VINT of 8 bytes carries, 2^56 - 2.
constexpr uint64_t kMaxVintValue = (uint64_t{1} << 56) - 2;

// Appends the ID's bytes from its highest non-zero byte down (0x4286 gives
// 42 86, 0x1A45DFA3 gives 1A 45 DF A3).
void append_id(std::vector<uint8_t>& out, uint32_t id);

// Appends `value` as a VINT: width 0 picks the shortest width that holds it,
// widths 1 to 8 use exactly that many bytes.
void append_vint(std::vector<uint8_t>& out, uint64_t value, int width = 0);

// Appends the 8-byte unknown size 01 FF FF FF FF FF FF FF.
void append_unknown_size(std::vector<uint8_t>& out);

// Unsigned-integer element: the value in the fewest bytes that hold it (0
// takes one byte 00), big-endian.
void append_uint_element(std::vector<uint8_t>& out, uint32_t id, uint64_t value);

// String element: the text's bytes unchanged, no terminator.
void append_string_element(std::vector<uint8_t>& out, uint32_t id, const std::string& text);

// Binary or master element. Returns the offset in `out` of the payload's
// first byte, so that a caller can find placeholders inside the payload.
uint64_t append_element(std::vector<uint8_t>& out, uint32_t id,
                        const std::vector<uint8_t>& payload);

// Appends the value in 8 bytes, most significant byte first.
void append_be64(std::vector<uint8_t>& out, uint64_t value);

// --- Decoding ---------------------------------------------------------------

struct ElementHead {
  uint32_t id = 0;             // with its length marker, as the element list writes it
  int64_t position = -1;       // first byte of the ID
  int64_t data_position = -1;  // first byte of the payload
  uint64_t size = 0;           // payload size as stored; 0 when unknown
  int size_width = 0;          // bytes of the size field, 1..8
  bool unknown_size = false;   // the size's value bits are all ones

  // The size says nothing: unknown, or the 0 that older unfinished files
  // hold in a Segment's or Cluster's size field.
  bool open_ended() const { return unknown_size || size == 0; }
  // One past the payload's last byte, for a known size.
  int64_t data_end() const { return data_position + static_cast<int64_t>(size); }
};

// The width of a VINT from its first byte: the count of leading zero bits
// + 1; 0 for a zero byte, which starts no VINT of 8 bytes or less.
int vint_width(uint8_t first);

// Decodes the element head in `bytes` (`available` of them; 12 hold any
// head): returns the bytes it takes, 0 when `available` is too short, -1
// when the bytes are no element head (a zero first byte, an ID longer than
// 4 bytes). Sets every field of `head` but the positions.
int decode_element_head(const uint8_t* bytes, uint64_t available, ElementHead& head);

enum class HeadStatus {
  ok,
  end,      // fewer bytes than a whole head before `limit` (or the file's end)
  invalid,  // not an element head: a zero first byte, an ID longer than 4
            // bytes or a size longer than 8
};

// Reads the element head at `position` of `file`; the head must end at or
// before `limit` (the end of the parent's payload, at most the file's size).
HeadStatus read_element_head(FileReader& file, int64_t position, int64_t limit, ElementHead& head);

// Payload forms: an unsigned integer of 0 to 8 bytes, big-endian (bytes past
// the eighth are ignored); a float of 4 or 8 bytes (0 for other sizes); a
// string, whose zero bytes at the end are padding and left out (a zero
// byte with other bytes after it is kept, for readable_text to show).
uint64_t decode_uint(const uint8_t* data, uint64_t size);
double decode_float(const uint8_t* data, uint64_t size);
std::string decode_string(const uint8_t* data, uint64_t size);

// A string from a file as text for people and for R, which takes only valid
// UTF-8 without zero bytes: valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF) stays as it is; every other byte, and
// a zero byte, becomes <xx>, two lowercase hex digits, as R's iconv(sub =
// "byte") writes them: "a\xFFb" gives "a<ff>b".
std::string readable_text(const std::string& bytes);

// The children of a master element whose payload spans [begin, end): calls
// visit(head) for each, the head read by read_head(position, end, head),
// which returns false where there is no head. Returns true when the
// children fill the payload exactly; false at the first that is no element
// head, has an unknown size or runs past `end` (visit is not called for it).
template <class ReadHead, class Visit>
bool walk_children(int64_t begin, int64_t end, ReadHead&& read_head, Visit&& visit) {
  int64_t pos = begin;
  while (pos < end) {
    ElementHead head;
    if (!read_head(pos, end, head) || head.unknown_size || head.size > static_cast<uint64_t>(end - head.data_position))
      return false;
    visit(head);
    pos = head.data_end();
  }
  return true;
}

// The children of a master element held in memory: visit(head, data), with
// the positions relative to `payload`'s first byte and `data` pointing at
// the child's payload. See walk_children.
template <class Visit>
bool for_each_child(const uint8_t* payload, uint64_t size, Visit&& visit) {
  const auto read_head = [payload](int64_t position, int64_t end, ElementHead& head) {
    const int taken = decode_element_head(payload + position, std::min<uint64_t>(12, static_cast<uint64_t>(end - position)), head);
    if (taken <= 0) return false;
    head.position = position;
    head.data_position = position + taken;
    return true;
  };
  return walk_children(0, static_cast<int64_t>(size), read_head,
                       [&](const ElementHead& head) { visit(head, payload + head.data_position); });
}

template <class Visit>
bool for_each_child(const std::vector<uint8_t>& payload, Visit&& visit) {
  return for_each_child(payload.data(), payload.size(), visit);
}

// The children of the element `parent` in a file, up to `end` (its data_end,
// or less where the file is cut): visit(head). See walk_children.
template <class Visit>
bool for_each_child(FileReader& file, const ElementHead& parent, int64_t end, Visit&& visit) {
  const auto read_head = [&file](int64_t position, int64_t limit, ElementHead& head) {
    return read_element_head(file, position, limit, head) == HeadStatus::ok;
  };
  return walk_children(parent.data_position, end, read_head, visit);
}

}  // namespace kest::mkv
