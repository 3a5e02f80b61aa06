// Samples between R's arrays and gray16 frames, checked against plain
// element-by-element references: the transpose in 8 x 8 blocks and 64 x 64
// tiles with what is left of them done one by one, the offset of signed
// samples, the bad values wherever they lie, and the bounds without NA.
#include "archive/samples.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffv1/model.h"
#include "parallel/workers.h"
#include "test_support.h"

namespace {

using kest::archive::ArrayFrames;
using kest::archive::kSignedOffset;
using kest::parallel::Workers;
using kest::test::failure_of;

constexpr int32_t kNaInteger = INT32_MIN;

// Frame sizes around the 8 x 8 blocks and the 64 x 64 tiles: a single
// sample, no whole block, whole blocks and a ragged edge, a tile and a
// narrow one beside it in both directions.
struct Size {
  int32_t width;
  int32_t height;
};
const Size kSizes[] = {{1, 1}, {7, 5}, {8, 8}, {17, 9}, {70, 66}, {130, 9}, {9, 130}};

size_t samples(const Size& size) { return static_cast<size_t>(size.width) * size.height; }

// The stored value of element [y, x, k] of a test sequence, 0..65535, so
// that neighbours differ and the extremes occur.
uint16_t stored_value(int32_t x, int32_t y, int k) {
  return static_cast<uint16_t>((40503u * static_cast<uint32_t>(x + 131 * y + 7919 * k)) ^ (x == y ? 0xFFFFu : 0u));
}

// n frames of `size` as R lays them out, each value less `offset` (signed
// samples are given as value - 32768).
template <class Sample>
std::vector<Sample> r_array(const Size& size, int n, uint32_t offset) {
  std::vector<Sample> values(samples(size) * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k)
    for (int32_t x = 0; x < size.width; ++x)
      for (int32_t y = 0; y < size.height; ++y)
        values[static_cast<size_t>(k) * samples(size) + static_cast<size_t>(x) * size.height + y] =
            static_cast<Sample>(static_cast<int64_t>(stored_value(x, y, k)) - static_cast<int64_t>(offset));
  return values;
}

// Frame k as a gray16 frame: row-major, top row first.
std::vector<uint16_t> row_major(const Size& size, int k) {
  std::vector<uint16_t> frame(samples(size));
  for (int32_t y = 0; y < size.height; ++y)
    for (int32_t x = 0; x < size.width; ++x) frame[static_cast<size_t>(y) * size.width + x] = stored_value(x, y, k);
  return frame;
}

std::string describe(const Size& size, uint32_t offset) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + ", offset " + std::to_string(offset);
}

TEST(ArchiveSamples, ArraysBecomeRowMajorFrames) {
  for (const Size& size : kSizes) {
    for (uint32_t offset : {0u, kSignedOffset}) {
      SCOPED_TRACE(describe(size, offset));
      const std::vector<int32_t> ints = r_array<int32_t>(size, 3, offset);
      const std::vector<double> doubles = r_array<double>(size, 3, offset);
      // Raw frames: gray16le, or int16le (two's complement) when signed.
      std::vector<uint8_t> raw;
      for (int k = 0; k < 3; ++k) {
        for (uint16_t sample : row_major(size, k)) {
          const uint16_t bits = static_cast<uint16_t>(sample - offset);
          raw.push_back(static_cast<uint8_t>(bits));
          raw.push_back(static_cast<uint8_t>(bits >> 8));
        }
      }
      ArrayFrames forms[3];
      forms[0].integers = ints.data();
      forms[1].doubles = doubles.data();
      forms[2].raw = raw.data();
      for (ArrayFrames& frames : forms) {
        frames.offset = offset;
        frames.first = 1;  // frame 0 of the batch is frame 1 of the memory
        std::vector<uint16_t> frame(samples(size), 0xABCD);
        for (int k = 0; k < 2; ++k) {
          kest::archive::array_to_frame(frames, k, size.width, size.height, frame.data());
          EXPECT_EQ(frame, row_major(size, k + 1)) << "batch frame " << k;
        }
      }
    }
  }
}

// Every kind of bad value, at every kind of place: inside an 8 x 8 block,
// on its last row and column, just past it, in the columns and rows that no
// whole block covers, and in the narrow tile beside a full one. The frame
// is named in the error, and first_bad_frame finds it over any number of
// threads.
TEST(ArchiveSamples, BadValuesAreFoundWhereverTheyLie) {
  const Size size{70, 66};
  struct Place {
    int32_t x;
    int32_t y;
  };
  const Place places[] = {{0, 0}, {3, 4}, {7, 7}, {8, 8}, {63, 63}, {64, 0}, {69, 65}, {66, 60}, {5, 64}};
  const double double_bad[] = {-1, 65536, 0.5, -0.5, 65535.5, 1000 + std::ldexp(1.0, -20), std::nan(""),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::ldexp(1.0, 32) + 7, 1e300};
  Workers one(1);
  Workers three(3);
  for (uint32_t offset : {0u, kSignedOffset}) {
    std::vector<int32_t> ints = r_array<int32_t>(size, 4, offset);
    std::vector<double> doubles = r_array<double>(size, 4, offset);
    for (const Place& at : places) {
      const size_t index = 2 * samples(size) + static_cast<size_t>(at.x) * size.height + at.y;  // frame 2
      const auto check = [&](const ArrayFrames& frames, const std::string& what) {
        SCOPED_TRACE(what + " at [" + std::to_string(at.y) + ", " + std::to_string(at.x) + "], offset " +
                     std::to_string(offset));
        std::vector<uint16_t> frame(samples(size));
        EXPECT_EQ(failure_of([&] { kest::archive::array_to_frame(frames, 2, size.width, size.height, frame.data()); }),
                  "frames must contain gray16 values in 0..65535 without NA (frame 3)");
        EXPECT_EQ(kest::archive::first_bad_frame(one, frames, 4, samples(size)), 2);
        EXPECT_EQ(kest::archive::first_bad_frame(three, frames, 4, samples(size)), 2);
        EXPECT_EQ(kest::archive::first_bad_frame(three, frames, 2, samples(size)), -1);
      };
      // Just below and above the range once the offset is added, NA
      // (whatever the offset), and the largest integer.
      const int32_t shift = static_cast<int32_t>(offset);
      const int32_t integer_bad[] = {-1 - shift, 65536 - shift, kNaInteger, INT32_MAX};
      for (int32_t bad : integer_bad) {
        ints[index] = bad;
        ArrayFrames frames;
        frames.integers = ints.data();
        frames.offset = offset;
        check(frames, "integer " + std::to_string(ints[index]));
        ints[index] = 0;
      }
      for (double bad : double_bad) {
        doubles[index] = bad - offset;
        ArrayFrames frames;
        frames.doubles = doubles.data();
        frames.offset = offset;
        check(frames, "double " + std::to_string(bad));
        doubles[index] = 0;
      }
    }
  }
  // The values just inside the range pass.
  for (uint32_t offset : {0u, kSignedOffset}) {
    std::vector<double> edges(samples(size), 0.0 - offset);
    edges[samples(size) - 1] = 65535.0 - offset;
    edges[samples(size) / 2] = -0.0;
    ArrayFrames frames;
    frames.doubles = edges.data();
    frames.offset = offset;
    EXPECT_EQ(kest::archive::first_bad_frame(three, frames, 1, samples(size)), -1);
  }
}

// A decoded frame's slices into an integer array, the offset taken off:
// the array back as it went in, whichever slices fill it.
TEST(ArchiveSamples, FrameToArrayGivesTheArrayBack) {
  for (const Size& size : kSizes) {
    for (uint32_t offset : {0u, kSignedOffset}) {
      SCOPED_TRACE(describe(size, offset));
      const std::vector<uint16_t> frame = row_major(size, 0);
      const std::vector<int32_t> expected = r_array<int32_t>(size, 1, offset);
      const int32_t columns = size.width >= 3 ? 3 : 1;
      const int32_t rows = size.height >= 2 ? 2 : 1;
      std::vector<int32_t> out(samples(size), -99999);
      for (int64_t sy = 0; sy < rows; ++sy) {
        for (int64_t sx = 0; sx < columns; ++sx) {
          const kest::ffv1::SliceRect rect = kest::ffv1::slice_rect(size.width, size.height, columns, rows, sx, sy);
          kest::archive::frame_to_array(frame.data(), size.width, size.height, rect, offset, out.data());
        }
      }
      EXPECT_EQ(out, expected);
    }
  }
  // One slice alone touches only its own part.
  const Size size{70, 66};
  const std::vector<uint16_t> frame = row_major(size, 0);
  std::vector<int32_t> out(samples(size), -1);
  kest::archive::frame_to_array(frame.data(), size.width, size.height, kest::ffv1::SliceRect{65, 3, 5, 63}, 0,
                                out.data());
  for (int32_t x = 0; x < size.width; ++x) {
    for (int32_t y = 0; y < size.height; ++y) {
      const bool inside = x >= 65 && y >= 3;
      EXPECT_EQ(out[static_cast<size_t>(x) * size.height + y], inside ? stored_value(x, y, 0) : -1);
    }
  }
}

// range(x, na.rm = TRUE): NA and NaN left out, infinities kept, nothing
// found for values that are all missing; the same over parts on threads
// (a vector of a million values or more is read in parts).
TEST(ArchiveSamples, BoundsLeaveMissingValuesOut) {
  const double inf = std::numeric_limits<double>::infinity();
  const double na = std::nan("1954");  // R's NA_real_ is a NaN with this payload
  struct Case {
    std::vector<double> values;
    bool found;
    double lowest;
    double highest;
  };
  const std::vector<Case> cases = {
      {{}, false, 0, 0},
      {{na, std::nan("")}, false, 0, 0},
      {{na, 5, std::nan(""), -3, 2}, true, -3, 5},
      {{-inf, 7, na}, true, -inf, 7},
      {{std::nan(""), inf}, true, inf, inf},
  };
  for (int threads : {1, 3}) {
    Workers workers(threads);
    for (const Case& c : cases) {
      for (size_t length : {c.values.size(), (size_t{1} << 20) + 5}) {
        if (c.values.empty() && length > 0) continue;
        std::vector<double> values(length, std::nan(""));
        std::copy(c.values.begin(), c.values.end(), values.end() - static_cast<std::ptrdiff_t>(c.values.size()));
        const kest::archive::SampleBounds bounds = kest::archive::sample_bounds(workers, values.data(), values.size());
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(length) + " values");
        EXPECT_EQ(bounds.found, c.found);
        if (c.found) {
          EXPECT_EQ(bounds.lowest, c.lowest);
          EXPECT_EQ(bounds.highest, c.highest);
        }
      }
    }
    // Integers: NA is INT32_MIN and is left out.
    std::vector<int32_t> ints((size_t{1} << 20) + 3, kNaInteger);
    kest::archive::SampleBounds bounds = kest::archive::sample_bounds(workers, ints.data(), ints.size());
    EXPECT_FALSE(bounds.found);
    ints[17] = -32768;
    ints.back() = 65535;
    bounds = kest::archive::sample_bounds(workers, ints.data(), ints.size());
    EXPECT_TRUE(bounds.found);
    EXPECT_EQ(bounds.lowest, -32768);
    EXPECT_EQ(bounds.highest, 65535);
  }
}

}  // namespace
