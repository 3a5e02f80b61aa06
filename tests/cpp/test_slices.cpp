/*
 * Checks the 8-byte footer that append_slice_footer adds after each FFV1 slice, and the walk that
 * find_slices makes backward from a frame's end through those footers. The footer holds the slice
 * size in 3 big-endian bytes, a status byte and a 4-byte CRC, and the tests require the CRC of a
 * slice plus its footer to come to 0. TestFrame builds one intact frame of four slices. Each
 * damage case changes a fresh copy of it, and describe_problems, check_frame_slices and
 * throw_damaged must then name the same problems in the same order. A random test checks that no
 * bytes can lead the walk outside the frame.
 */
#include "ffv1/slices.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "ffv1/crc32.h"

namespace {

using kest::ffv1::append_slice_footer;
using kest::ffv1::crc32_ieee;
using kest::ffv1::FrameSlices;
using Bytes = std::vector<uint8_t>;

// The text's characters as bytes, with no terminator, so "abc" gives exactly 3 bytes.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---------------------------------------------------------------------------
// Writing the footer

TEST(SliceFooter, KnownFooters) {
  // One footer case: bytes that lie before the slice, the slice's content, and the 8 footer bytes
  // expected after it.
  struct Case {
    Bytes before;
    Bytes slice;
    Bytes footer;
  };
  // The first two cases share one footer, so bytes before the slice change neither its size nor
  // its CRC; an empty slice is expected to get eight zero bytes, with or without bytes before it.
  const Case cases[] = {
      {{}, bytes_of("abc"), {0x00, 0x00, 0x03, 0x00, 0x31, 0x3F, 0x16, 0xF9}},
      {{0xAA, 0x55}, bytes_of("abc"), {0x00, 0x00, 0x03, 0x00, 0x31, 0x3F, 0x16, 0xF9}},
      {{}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x01, 0x02, 0x03}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Bytes bytes = c.before;
    bytes.insert(bytes.end(), c.slice.begin(), c.slice.end());
    // The second argument is where the slice begins; only the bytes from there on are counted in
    // the size and covered by the CRC.
    append_slice_footer(bytes, c.before.size());
    Bytes expected = c.before;
    expected.insert(expected.end(), c.slice.begin(), c.slice.end());
    expected.insert(expected.end(), c.footer.begin(), c.footer.end());
    EXPECT_EQ(bytes, expected);
    // The footer's CRC is chosen so that a CRC over the slice and its whole footer comes to 0;
    // this is how a reader can check a slice without splitting off the stored value.
    EXPECT_EQ(crc32_ieee(bytes.data() + c.before.size(), bytes.size() - c.before.size()), 0u);
  }
}

// 0xFFFFFF (16 MiB minus 1) is the largest size the 3-byte field holds; one byte more must be
// refused.
TEST(SliceFooter, SizeFieldLimitIs16MiBMinusOne) {
  // One byte outside the slice plus exactly 0xFFFFFF slice bytes.
  Bytes bytes(1 + 0xFFFFFF, 0x5A);
  bytes[0] = 0x11;  // outside the slice
  append_slice_footer(bytes, 1);
  ASSERT_EQ(bytes.size(), 1 + 0xFFFFFFu + 8);
  const uint8_t* footer = bytes.data() + bytes.size() - 8;
  // The three size bytes are all 0xFF, the status byte after them is 0.
  EXPECT_EQ(footer[0], 0xFF);
  EXPECT_EQ(footer[1], 0xFF);
  EXPECT_EQ(footer[2], 0xFF);
  EXPECT_EQ(footer[3], 0x00);
  EXPECT_EQ(crc32_ieee(bytes.data() + 1, bytes.size() - 1), 0u);

  // Same length, but the slice now starts at 0, so it is 0x1000000 bytes, one past the limit.
  Bytes too_large(1 + 0xFFFFFF, 0x5A);
  too_large[0] = 0x11;
  // Giving the last byte its own value means the equality check below would also notice a byte
  // changed or removed at the end.
  too_large.back() = 0x77;
  // Kept to show that the refused call leaves the vector as it was: the size is checked before any
  // footer byte is appended.
  const Bytes before = too_large;
  try {
    append_slice_footer(too_large, 0);
    FAIL() << "a slice of 16 MiB was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FFV1: slice larger than 16 MiB, use more slices");
    // A slice that is too large is reported as a caller's argument error, not as damage.
    EXPECT_EQ(kest::kind_of(e), kest::ErrorKind::argument);
  }
  EXPECT_EQ(too_large, before);
}

// ---------------------------------------------------------------------------
// Finding the slices of a frame

// Four slices of 3, 20, 0 and 300 bytes with their footers: where each
// begins, and (last) where the frame ends.
struct TestFrame {
  Bytes bytes;
  // Five entries: the start of each of the four slices, then the frame's length; starts[k + 1] is
  // where slice k's footer ends.
  std::vector<size_t> starts;

  TestFrame() {
    // A fixed seed, so every TestFrame holds the same bytes and each damage case begins from the
    // same frame.
    std::mt19937 random(9);
    // The 0-byte slice tests a footer with nothing before it inside the frame.
    for (size_t size : {3u, 20u, 0u, 300u}) {
      starts.push_back(bytes.size());
      for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(random()));
      // starts.back() is this slice's start, so the footer covers just this slice.
      append_slice_footer(bytes, starts.back());
    }
    // The closing entry lets footer(k) work for the last slice too.
    starts.push_back(bytes.size());
  }

  // Index of the first footer byte of slice `k`.
  size_t footer(size_t k) const { return starts[k + 1] - kest::ffv1::kFooterSize; }

  // Writes the CRC that the slice ending at footer(k) now needs.
  void mend_crc(size_t k) {
    // The CRC covers the slice content and the first 4 footer bytes (size and status); e.g. for
    // the empty slice 2 it covers only those 4 bytes.
    const uint32_t crc = crc32_ieee(bytes.data() + starts[k], footer(k) + 4 - starts[k]);
    // Stored big-endian: i = 0 writes bits 24 to 31 of the CRC, i = 3 bits 0 to 7.
    for (int i = 0; i < 4; ++i) bytes[footer(k) + 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
};

// find_slices reports slices in frame order even though it walks from the end.
TEST(FindSlices, GivesEverySliceOfAnIntactFrameInFrameOrder) {
  const TestFrame frame;
  FrameSlices found;
  // 2 x 2, 4 x 1, no grid (0 x 0) and 3 x 2, which has more cells than slices; none of these
  // layouts may change what an intact frame gives.
  for (const auto& grid : {std::pair<int32_t, int32_t>{2, 2}, {4, 1}, {0, 0}, {3, 2}}) {
    // The same FrameSlices is reused, so each call must replace what the last one left, which the
    // size check of 4 enforces.
    kest::ffv1::find_slices(frame.bytes.data(), frame.bytes.size(), grid.first, grid.second, found);
    EXPECT_TRUE(found.problems.empty()) << grid.first << " x " << grid.second;
    ASSERT_EQ(found.slices.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(found.slices[k].start, frame.starts[k]);
      // The size excludes the 8-byte footer.
      EXPECT_EQ(found.slices[k].size, frame.footer(k) - frame.starts[k]);
    }
  }
}

// Each damage, the problems the walk reports in order, and the error of a
// decoder that stops at the first of them.
TEST(FindSlices, NamesEachDamageInTheOrderOfItsChecks) {
  // One damage: its name, the change it makes to a fresh TestFrame, the grid, the text of every
  // problem joined by "; ", and the message of the first thrown as an error.
  struct Case {
    const char* damage;
    std::function<void(TestFrame&)> change;
    int32_t h_slices, v_slices;
    const char* problems;
    const char* first_as_error;
  };
  // Slice k lies in column k % h and row k / h of the grid, so in a 2 x 2 grid slice 1 is column
  // 1, row 0 and slice 2 is column 0, row 1.
  const Case cases[] = {
      {"content byte", [](TestFrame& f) { f.bytes[f.starts[1] + 4] ^= 0x20; }, 2, 2,
       "slice 1 (column 1, row 0): CRC mismatch", "FFV1: slice 1 (column 1, row 0) is damaged: CRC mismatch"},
      {"CRC byte", [](TestFrame& f) { f.bytes[f.footer(2) + 6] ^= 0x01; }, 2, 2,
       "slice 2 (column 0, row 1): CRC mismatch", "FFV1: slice 2 (column 0, row 1) is damaged: CRC mismatch"},
      // The CRC covers the status byte and is checked first.
      {"status byte", [](TestFrame& f) { f.bytes[f.footer(3) + 3] = 1; }, 2, 2,
       "slice 3 (column 1, row 1): CRC mismatch", "FFV1: slice 3 (column 1, row 1) is damaged: CRC mismatch"},
      {"status byte, CRC mended",
       [](TestFrame& f) {
         // footer + 3 is the status byte; any nonzero value counts as an error status.
         f.bytes[f.footer(2) + 3] = 1;
         // Without the new CRC, the CRC mismatch would be reported instead, as in the case before.
         f.mend_crc(2);
       },
       2, 2, "slice 2 (column 0, row 1): error status set",
       "FFV1: slice 2 (column 0, row 1) is damaged: error status set"},
      {"size field past the start", [](TestFrame& f) { f.bytes[f.footer(3)] = 0xFF; }, 2, 2,
       "slice 3 (column 1, row 1): size field out of bounds",
       "FFV1: slice 3 (column 1, row 1) is damaged: size field out of bounds"},
      // The walk goes astray, and what it then finds is not blamed.
      {"size field one short", [](TestFrame& f) { f.bytes[f.footer(3) + 2] -= 1; }, 2, 2,
       "slice 3 (column 1, row 1): CRC mismatch; the slices before it could not be checked",
       "FFV1: slice 3 (column 1, row 1) is damaged: CRC mismatch"},
      {"CRC mismatch, then a size out of bounds",
       [](TestFrame& f) {
         // Slice 3 gets a CRC mismatch, and slice 1 a size far past the frame's start with a
         // matching CRC; only slice 3 is blamed, since after a mismatch the slices found further
         // back are not trusted.
         f.bytes[f.starts[3]] ^= 1;
         f.bytes[f.footer(1)] = 0xFF;
         f.mend_crc(1);
       },
       2, 2, "slice 3 (column 1, row 1): CRC mismatch; the slices before it could not be checked",
       "FFV1: slice 3 (column 1, row 1) is damaged: CRC mismatch"},
      // The sizes still lead to the first byte: both slices are blamed.
      {"two slices",
       [](TestFrame& f) {
         // Slices 0 and 1 keep their sizes, so the walk still ends at byte 0; both are blamed, the
         // later slice first because the walk runs backward.
         f.bytes[f.starts[0] + 1] ^= 1;
         f.bytes[f.starts[1] + 1] ^= 1;
       },
       2, 2, "slice 1 (column 1, row 0): CRC mismatch; slice 0 (column 0, row 0): CRC mismatch",
       "FFV1: slice 1 (column 1, row 0) is damaged: CRC mismatch"},
      {"two slices, no grid",
       [](TestFrame& f) {
         // With no grid, slices are named by place from the end: slice 3 is "1 from the end",
         // slice 0 is "4 from the end".
         f.bytes[f.starts[0] + 1] ^= 1;
         f.bytes[f.starts[3] + 1] ^= 1;
       },
       0, 0, "slice 1 from the end: CRC mismatch; slice 4 from the end: CRC mismatch",
       "FFV1: slice 1 from the end is damaged: CRC mismatch"},
      {"first slice cut", [](TestFrame& f) { f.bytes.erase(f.bytes.begin(), f.bytes.begin() + 2); }, 2, 2,
       "slice 0 (column 0, row 0): size field out of bounds",
       "FFV1: slice 0 (column 0, row 0) is damaged: size field out of bounds"},
      {"frame of 5 bytes", [](TestFrame& f) { f.bytes.resize(5); }, 2, 2,
       "slice 3 (column 1, row 1): missing or truncated",
       "FFV1: slice 3 (column 1, row 1) is damaged: missing or truncated"},
      {"empty frame", [](TestFrame& f) { f.bytes.clear(); }, 2, 2, "slice 3 (column 1, row 1): missing or truncated",
       "FFV1: slice 3 (column 1, row 1) is damaged: missing or truncated"},
      {"bytes before", [](TestFrame& f) { f.bytes.insert(f.bytes.begin(), 3, 0x00); }, 2, 2,
       "3 bytes before the first slice", "FFV1: frame is damaged: 3 bytes before the first slice"},
      {"slice 1 twice",
       [](TestFrame& f) {
         // Slice 1 with its footer, copied to the frame's front, gives 5 intact slices.
         const Bytes slice(f.bytes.begin() + f.starts[1], f.bytes.begin() + f.starts[2]);
         f.bytes.insert(f.bytes.begin(), slice.begin(), slice.end());
       },
       2, 2, "5 slices for the 4 cells of the 2 x 2 slice grid",
       "FFV1: frame is damaged: 5 slices for the 4 cells of the 2 x 2 slice grid"},
      {"four slices, one cell", [](TestFrame&) {}, 1, 1, "4 slices for the 1 cell of the 1 x 1 slice grid",
       "FFV1: frame is damaged: 4 slices for the 1 cell of the 1 x 1 slice grid"},
      {"status set, then bytes before",
       [](TestFrame& f) {
         // Status 2 with a mended CRC, then 2 zero bytes before slice 0: both problems are listed,
         // and the slice's comes first.
         f.bytes[f.footer(3) + 3] = 2;
         f.mend_crc(3);
         f.bytes.insert(f.bytes.begin(), 2, 0x00);
       },
       2, 2, "slice 3 (column 1, row 1): error status set; 2 bytes before the first slice",
       "FFV1: slice 3 (column 1, row 1) is damaged: error status set"},
  };
  // Reused across cases, like the frame walk in the test above.
  FrameSlices found;
  for (const Case& c : cases) {
    // A fresh frame, since each change alters the bytes.
    TestFrame frame;
    c.change(frame);
    kest::ffv1::find_slices(frame.bytes.data(), frame.bytes.size(), c.h_slices, c.v_slices, found);
    // describe_problems formats the list find_slices gave; check_frame_slices must give the same
    // text straight from the bytes.
    EXPECT_EQ(kest::ffv1::describe_problems(found.problems, c.h_slices, c.v_slices), c.problems) << c.damage;
    EXPECT_EQ(kest::ffv1::check_frame_slices(frame.bytes.data(), frame.bytes.size(), c.h_slices, c.v_slices),
              c.problems)
        << c.damage;
    // Every case is damage, so at least one problem must be found before front() is read.
    ASSERT_FALSE(found.problems.empty()) << c.damage;
    try {
      // Slice problems read "slice ... is damaged: reason", frame problems "frame is damaged:
      // ...", and the error's kind is damaged.
      kest::ffv1::throw_damaged(found.problems.front(), c.h_slices, c.v_slices);
    } catch (const kest::Error& e) {
      EXPECT_EQ(e.kind(), kest::ErrorKind::damaged) << c.damage;
      EXPECT_STREQ(e.what(), c.first_as_error) << c.damage;
    }
  }
}

// A grid cell may be covered by a slice of several cells (other writers'
// streams), so fewer slices than cells is no problem of the footers; the
// slice headers tell whether every cell is covered.
TEST(FindSlices, FewerSlicesThanCellsAreNoFooterProblem) {
  const TestFrame frame;
  FrameSlices found;
  // A 3 x 3 grid has 9 cells for 4 slices.
  kest::ffv1::find_slices(frame.bytes.data(), frame.bytes.size(), 3, 3, found);
  EXPECT_TRUE(found.problems.empty());
  EXPECT_EQ(found.slices.size(), 4u);
}

// Whatever a frame holds, the walk ends, stays inside the frame and gives
// slices that lie one after another in it.
TEST(FindSlices, StaysInsideRandomFrames) {
  // A fixed seed keeps the 2000 trials the same on every run.
  std::mt19937 random(31);
  FrameSlices found;
  for (int trial = 0; trial < 2000; ++trial) {
    TestFrame frame;
    // One to three bytes overwritten with random values per trial.
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) frame.bytes[random() % frame.bytes.size()] = static_cast<uint8_t>(random());
    // Every third trial also cuts the frame to a random length below its size, which may be 0.
    if (trial % 3 == 0) frame.bytes.resize(random() % frame.bytes.size());
    kest::ffv1::find_slices(frame.bytes.data(), frame.bytes.size(), 2, 2, found);
    // Going from the last slice backward, each slice plus its footer must end exactly where the
    // next one (or the frame) begins.
    uint64_t end = frame.bytes.size();
    for (size_t k = found.slices.size(); k-- > 0;) {
      ASSERT_EQ(found.slices[k].start + found.slices[k].size + kest::ffv1::kFooterSize, end) << trial;
      end = found.slices[k].start;
    }
    // The test expects no more slices than the four the frame was built with.
    EXPECT_LE(found.slices.size(), 4u);
  }
}

}  // namespace
