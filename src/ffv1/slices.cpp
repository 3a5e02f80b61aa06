/*
 * Writes and reads the 8-byte footers that close the slices of a coded frame. append_slice_footer
 * closes each slice as an encoder finishes it. find_slices walks a finished frame from its end
 * backwards, one footer's size leading to the one before, collecting slice spans and
 * FrameProblems. check_footer is the single test that both find_slices and count_intact_slices
 * apply to each footer. describe_problems and damage_message word those problems with slice_name's
 * grid position, and check_frame_slices chains find_slices into describe_problems.
 */
#include "ffv1/slices.h"

#include <algorithm>

#include "error.h"
#include "ffv1/crc32.h"

namespace kest::ffv1 {
namespace {

enum class FooterCheck { intact, missing, size_out_of_bounds, crc_mismatch, error_status };

// intact maps to "" and is never pushed as a problem, since find_slices records only other checks.
const char* footer_problem(FooterCheck check) {
  switch (check) {
    case FooterCheck::missing: return "missing or truncated";
    case FooterCheck::size_out_of_bounds: return "size field out of bounds";
    case FooterCheck::crc_mismatch: return "CRC mismatch";
    case FooterCheck::error_status: return "error status set";
    case FooterCheck::intact: break;
  }
  return "";
}

// Checks the slice whose footer ends at `end`, checks 1 to 4 of
// find_slices; sets `slice_size` unless the footer is missing.
FooterCheck check_footer(const uint8_t* frame, uint64_t end, uint64_t& slice_size) {
  if (end < kFooterSize) return FooterCheck::missing;
  const uint8_t* footer = frame + end - kFooterSize;
  // The 24-bit size is big-endian: the bytes 00 01 02 give 258.
  slice_size = uint64_t{footer[0]} << 16 | uint64_t{footer[1]} << 8 | footer[2];
  // Only end - 8 bytes lie before the footer, so with end = 100 a size of 93 would reach before
  // the frame. The CRC below reads from footer - slice_size, which is why this test must come
  // first.
  if (slice_size > end - kFooterSize) return FooterCheck::size_out_of_bounds;
  if (crc32_ieee(footer - slice_size, slice_size + kFooterSize) != 0) return FooterCheck::crc_mismatch;
  // The status byte comes after the CRC, so a corrupted status byte reports as a CRC mismatch
  // rather than as a set status.
  if (footer[3] != 0) return FooterCheck::error_status;
  return FooterCheck::intact;
}

// How many whole, intact slices the first `end` bytes of a frame are, or -1
// when they are not.
int64_t count_intact_slices(const uint8_t* frame, uint64_t end) {
  int64_t count = 0;
  while (end > 0) {
    uint64_t slice_size = 0;
    if (check_footer(frame, end, slice_size) != FooterCheck::intact) return -1;
    // A size that overshoots the frame's start fails check 2 on the next pass, so the loop ends
    // either exactly at 0 or with -1.
    end -= slice_size + kFooterSize;
    ++count;
  }
  return count;
}

std::string slice_name(int64_t from_end, int32_t num_h_slices, int32_t num_v_slices) {
  if (num_h_slices <= 0 || num_v_slices <= 0) return "slice " + std::to_string(from_end + 1) + " from the end";
  // In a 2 x 2 grid, from_end 1 gives index 4 - 1 - 1 = 2, which is column 0, row 1.
  const int64_t index = int64_t{num_h_slices} * num_v_slices - 1 - from_end;
  return "slice " + std::to_string(index) + " (column " + std::to_string(index % num_h_slices) + ", row " +
         std::to_string(index / num_h_slices) + ")";
}

}  // namespace

void append_slice_footer(std::vector<uint8_t>& bytes, uint64_t slice_start) {
  // Everything appended since slice_start is the slice's range-coded data; the footer is not yet
  // counted.
  const uint64_t slice_size = bytes.size() - slice_start;
  // The caller's slice grid is too coarse for the frame; a finer one takes it.
  if (slice_size > kMaxSliceSize) throw Error(ErrorKind::argument, "FFV1: slice larger than 16 MiB, use more slices");
  const uint8_t size_and_status[4] = {static_cast<uint8_t>(slice_size >> 16),
                                      static_cast<uint8_t>(slice_size >> 8),
                                      static_cast<uint8_t>(slice_size), 0};
  // The final 0 is the error status.
  bytes.insert(bytes.end(), size_and_status, size_and_status + 4);
  // The CRC covers the slice together with the four size and status bytes just added, and is
  // appended big-endian.
  const uint32_t crc = crc32_ieee(bytes.data() + slice_start, bytes.size() - slice_start);
  const uint8_t crc_bytes[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  bytes.insert(bytes.end(), crc_bytes, crc_bytes + 4);
}

void find_slices(const uint8_t* frame, uint64_t size, int32_t num_h_slices, int32_t num_v_slices,
                 FrameSlices& found) {
  found.slices.clear();
  found.problems.clear();
  const bool grid_known = num_h_slices > 0 && num_v_slices > 0;
  // Without a grid the bound is INT64_MAX, so only the footers themselves end the walk.
  const int64_t grid_cells = grid_known ? int64_t{num_h_slices} * num_v_slices : INT64_MAX;
  // Problems from found.problems[certain] on were found after a CRC
  // mismatch, where the walk may have gone astray.
  size_t certain = SIZE_MAX;
  bool lost = false;  // the walk ended before the frame's first byte
  uint64_t end = size;
  // The first pass runs even when end is 0, so an empty frame reports "missing or truncated" for
  // slice 0.
  while (static_cast<int64_t>(found.slices.size()) < grid_cells && (found.slices.empty() || end > 0)) {
    const int64_t from_end = static_cast<int64_t>(found.slices.size());
    uint64_t slice_size = 0;
    const FooterCheck check = check_footer(frame, end, slice_size);
    if (check != FooterCheck::intact) found.problems.push_back({from_end, footer_problem(check)});
    if (check == FooterCheck::missing || check == FooterCheck::size_out_of_bounds) {
      lost = true;
      break;
    }
    if (check == FooterCheck::crc_mismatch && certain == SIZE_MAX) certain = found.problems.size();
    // The walk still trusts a mismatched footer's size to find the slice before it.
    end -= slice_size + kFooterSize;
    found.slices.push_back({end, slice_size});
  }
  // Spans were collected last slice first.
  std::reverse(found.slices.begin(), found.slices.end());
  const bool doubtful = certain != SIZE_MAX;
  // After a mismatch, leftover bytes mean the sizes did not lead exactly to byte 0, so the walk
  // counts as lost.
  if (!lost && end != 0 && doubtful) {
    lost = true;
  } else if (!lost && end != 0) {
    // This branch is reached only with a known grid, since otherwise the loop stops at end 0 or at
    // a break. In a 2 x 2 grid with two intact slices left, extra is 2, giving "6 slices for the 4
    // cells".
    const int64_t extra = count_intact_slices(frame, end);
    if (extra > 0) {
      found.problems.push_back({-1, std::to_string(grid_cells + extra) + " slices for the " +
                                        std::to_string(grid_cells) + (grid_cells == 1 ? " cell" : " cells") +
                                        " of the " + std::to_string(num_h_slices) + " x " +
                                        std::to_string(num_v_slices) + " slice grid"});
    } else {
      // end is nonzero here, so extra is -1: the leftover bytes are not whole slices.
      found.problems.push_back({-1, std::to_string(end) + " bytes before the first slice"});
    }
  }
  if (doubtful && lost) {
    found.problems.resize(certain);
    found.problems.push_back({-1, "the slices before it could not be checked"});
  }
}

std::string describe_problems(const std::vector<FrameProblem>& problems, int32_t num_h_slices,
                              int32_t num_v_slices) {
  std::string text;
  for (const FrameProblem& problem : problems) {
    if (!text.empty()) text += "; ";
    // Frame-wide problems (-1) carry no slice prefix.
    if (problem.from_end >= 0) text += slice_name(problem.from_end, num_h_slices, num_v_slices) + ": ";
    text += problem.what;
  }
  return text;
}

std::string damage_message(const FrameProblem& problem, int32_t num_h_slices, int32_t num_v_slices) {
  const std::string where =
      problem.from_end >= 0 ? slice_name(problem.from_end, num_h_slices, num_v_slices) + " is damaged: "
                            : std::string("frame is damaged: ");
  return "FFV1: " + where + problem.what;
}

void throw_damaged(const FrameProblem& problem, int32_t num_h_slices, int32_t num_v_slices) {
  throw Error(ErrorKind::damaged, damage_message(problem, num_h_slices, num_v_slices));
}

std::string check_frame_slices(const uint8_t* frame, uint64_t size, int32_t num_h_slices, int32_t num_v_slices) {
  FrameSlices found;
  find_slices(frame, size, num_h_slices, num_v_slices, found);
  // Returns "" when no problems were found.
  return describe_problems(found.problems, num_h_slices, num_v_slices);
}

}  // namespace kest::ffv1
