// EBML encoders (RFC 8794): element IDs, sizes and the payload forms the
// Matroska writer uses, appended to a byte vector in memory.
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
// appended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::mkv {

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

}  // namespace kest::mkv
