// The slices of a coded frame and the footer that closes each (RFC 9043's
// slice footer, in its form with error status and CRC). A frame is its
// slices one after another, nothing before the first and nothing after the
// last footer:
//
//     | slice | footer | slice | footer | ... | slice | footer |
//
// Every slice ends in the 8-byte footer
//
//     +----------------+--------------+----------------------------+
//     | slice_size     | error_status | CRC-32 of slice and the    |
//     | 24 bit, BE     | 8 bit, 0     | four bytes before, 32 bit  |
//     +----------------+--------------+----------------------------+
//
// where slice_size counts the slice's range-coded bytes before the footer,
// so that the CRC over a whole slice, footer included, is 0. Only a footer
// says where its slice begins: a reader finds the slices from the end of the
// frame backwards, each footer's size leading to the footer before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::ffv1 {

constexpr uint64_t kFooterSize = 8;
constexpr uint64_t kMaxSliceSize = 0xFFFFFF;  // what the 24-bit size field holds

// Closes the slice that begins at index `slice_start` of `bytes` and runs to
// its end with its footer. A slice of more than kMaxSliceSize bytes throws
// kest::Error (a std::runtime_error) of kind `argument`, "FFV1: slice larger
// than 16 MiB, use more slices", and leaves `bytes` as it was.
void append_slice_footer(std::vector<uint8_t>& bytes, uint64_t slice_start);

// Where a slice lies in its frame.
struct SliceSpan {
  uint64_t start;
  uint64_t size;  // range-coded bytes, footer excluded
};

// One thing wrong with a coded frame: what (e.g. "CRC mismatch"), and the
// slice it concerns, counted from the end of the frame (0: the last slice),
// or -1 for the frame as a whole.
struct FrameProblem {
  int64_t from_end;
  std::string what;
};

struct FrameSlices {
  std::vector<SliceSpan> slices;       // in frame order: every slice the footers lead to
  std::vector<FrameProblem> problems;  // in the order of the checks below; empty for an intact frame
};

// Finds the slices of the `size` bytes at `frame` through their footers, at
// most num_h_slices x num_v_slices of them (a slice may cover several cells
// of the grid, never fewer than one); a grid of 0 x 0 (no readable record)
// takes as many as the footers lead to. For each slice, from the last back,
// the checks run in this order:
//
//   1. "missing or truncated": fewer bytes are left than a footer; the walk
//      ends.
//   2. "size field out of bounds": the size reaches before the frame's first
//      byte; the walk ends.
//   3. "CRC mismatch"
//   4. "error status set": the writer marked the slice as damaged (checked
//      only where the CRC holds, since the CRC covers the status byte).
//
// and once the grid's slices are found, with bytes left before them:
//
//   5. "6 slices for the 4 cells of the 2 x 2 slice grid" where those bytes
//      are themselves whole, intact slices; otherwise
//      "3 bytes before the first slice".
//
// A CRC mismatch may lie in the size field, and then the slices before it
// are not where the walk looks. What the walk finds after one counts only if
// the sizes still lead exactly to the frame's first byte; otherwise it gives
// way to "the slices before it could not be checked". `found` is refilled;
// its vectors keep their capacity.
void find_slices(const uint8_t* frame, uint64_t size, int32_t num_h_slices, int32_t num_v_slices,
                 FrameSlices& found);

// A problem as a check of the frame lists it: "slice 2 (column 0, row 1):
// CRC mismatch". Slices are numbered as they stand in the frame, the last
// being the grid's last cell, with column and row as in a frame of one slice
// per cell; without a grid (0 x 0) as "slice 2 from the end". Several
// problems are joined by "; ".
std::string describe_problems(const std::vector<FrameProblem>& problems, int32_t num_h_slices,
                              int32_t num_v_slices);

// A problem as a decoder that stops at it words it: "FFV1: slice 2
// (column 0, row 1) is damaged: CRC mismatch", or "FFV1: frame is damaged:
// 3 bytes before the first slice".
std::string damage_message(const FrameProblem& problem, int32_t num_h_slices, int32_t num_v_slices);

// Throws kest::Error of kind damaged with damage_message(problem).
[[noreturn]] void throw_damaged(const FrameProblem& problem, int32_t num_h_slices, int32_t num_v_slices);

// The slice footers of a frame checked alone (find_slices), as
// describe_problems words them; "" for an intact frame.
std::string check_frame_slices(const uint8_t* frame, uint64_t size, int32_t num_h_slices, int32_t num_v_slices);

}  // namespace kest::ffv1
