// Frames and slices coded over worker threads must give the bytes that one
// Encoder gives, frame by frame, whatever the number of threads, the slice
// grid or the batch. Run under ThreadSanitizer too (tools/check-sanitize.sh,
// part tsan), so the sizes stay small.
#include "ffv1/parallel_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffv1/encoder.h"
#include "parallel/workers.h"

namespace {

using kest::ffv1::Config;
using kest::ffv1::Encoder;
using kest::ffv1::ParallelEncoder;
using kest::parallel::Workers;
using Bytes = std::vector<uint8_t>;

// Frame `seed` of a sequence: a gradient drifting with the seed plus noise
// of a few bits, so that neighbouring contexts and residuals of both signs
// occur, and every frame differs.
std::vector<uint16_t> test_frame(int32_t width, int32_t height, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-40, 40);
  std::vector<uint16_t> frame(static_cast<size_t>(width) * height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int value = 30000 + 90 * x - 70 * y + 500 * static_cast<int>(seed % 7) + noise(random);
      frame[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(value);
    }
  }
  return frame;
}

Bytes encode_alone(const Config& config, const std::vector<uint16_t>& frame) {
  Encoder encoder(config);
  Bytes out;
  encoder.encode_frame(frame.data(), out);
  return out;
}

// Frame sizes that do not divide by the grids, both context sets, both
// coder types.
const Config kConfigs[] = {
    {61, 37, 1, 1, 0, 2}, {61, 37, 2, 2, 1, 2}, {64, 48, 3, 2, 0, 1},
    {45, 70, 1, 4, 0, 2}, {50, 50, 5, 3, 1, 1},
};

std::string describe(const Config& config, int threads) {
  return std::to_string(config.width) + "x" + std::to_string(config.height) + ", " +
         std::to_string(config.num_h_slices) + "x" + std::to_string(config.num_v_slices) + " slices, model " +
         std::to_string(config.context_model) + ", coder " + std::to_string(config.coder_type) + ", " +
         std::to_string(threads) + " threads";
}

TEST(ParallelEncode, BatchPacketsAreTheFramesCodedAlone) {
  for (const Config& config : kConfigs) {
    std::vector<std::vector<uint16_t>> sequence;
    std::vector<Bytes> expected;
    for (unsigned k = 0; k < 11; ++k) {
      sequence.push_back(test_frame(config.width, config.height, k));
      expected.push_back(encode_alone(config, sequence.back()));
    }
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(describe(config, threads));
      Workers workers(threads);
      ParallelEncoder encoder(config, workers);
      ASSERT_EQ(encoder.slots(), static_cast<size_t>(threads));
      // Full batches, then what is left (11 frames is a multiple of none of
      // the slot counts but 1), the buffers reused throughout; a batch of
      // one frame takes the slices' path.
      for (size_t first = 0; first < sequence.size(); first += encoder.slots()) {
        const size_t count = std::min(encoder.slots(), sequence.size() - first);
        encoder.encode_batch(count, [&](size_t k, uint16_t* frame) {
          std::memcpy(frame, sequence[first + k].data(), sequence[first + k].size() * sizeof(uint16_t));
        });
        for (size_t k = 0; k < count; ++k) EXPECT_EQ(encoder.packet(k), expected[first + k]) << "frame " << first + k;
      }
      // A batch of one frame, whatever the slot count.
      encoder.encode_batch(1, [&](size_t, uint16_t* frame) {
        std::memcpy(frame, sequence[5].data(), sequence[5].size() * sizeof(uint16_t));
      });
      EXPECT_EQ(encoder.packet(0), expected[5]);
    }
  }
}

TEST(ParallelEncode, SliceRunsJoinToTheFrameCodedAlone) {
  for (const Config& config : kConfigs) {
    const std::vector<uint16_t> frame = test_frame(config.width, config.height, 3);
    const Bytes alone = encode_alone(config, frame);
    for (int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(describe(config, threads));
      Workers workers(threads);
      ParallelEncoder encoder(config, workers);
      // The frame is appended after what `out` holds, twice in a row.
      const Bytes before = {0xAA, 0x55, 0x01};
      Bytes out = before;
      encoder.encode_slices(frame.data(), out);
      encoder.encode_slices(frame.data(), out);
      Bytes expected = before;
      expected.insert(expected.end(), alone.begin(), alone.end());
      expected.insert(expected.end(), alone.begin(), alone.end());
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(ParallelEncode, AFailingFrameIsTheLowestAndTheFramesBeforeItAreCoded) {
  const Config config{40, 30, 2, 2, 0, 2};
  std::vector<Bytes> expected;
  for (unsigned k = 0; k < 6; ++k) expected.push_back(encode_alone(config, test_frame(40, 30, k)));
  struct Case {
    int threads;
    size_t count;
    std::vector<size_t> failing;
    size_t reported;
  };
  const Case cases[] = {
      {1, 1, {0}, 0},       {2, 2, {1}, 1},    {3, 3, {2, 1}, 1},
      {4, 4, {3, 2}, 2},    {4, 4, {0, 3}, 0}, {2, 1, {0}, 0},  // one frame: the slices' path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, batch of " + std::to_string(c.count));
    Workers workers(c.threads);
    ParallelEncoder encoder(config, workers);
    try {
      encoder.encode_batch(c.count, [&](size_t k, uint16_t* frame) {
        for (size_t failing : c.failing) {
          if (k == failing) throw std::invalid_argument("frame " + std::to_string(k));
        }
        const std::vector<uint16_t> samples = test_frame(40, 30, static_cast<unsigned>(k));
        std::memcpy(frame, samples.data(), samples.size() * sizeof(uint16_t));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "frame " + std::to_string(c.reported));
      EXPECT_EQ(encoder.failed_frame(), c.reported);
    }
    for (size_t k = 0; k < c.reported; ++k) EXPECT_EQ(encoder.packet(k), expected[k]) << "frame " << k;
    // The next batch is coded as usual.
    encoder.encode_batch(c.count, [&](size_t k, uint16_t* frame) {
      const std::vector<uint16_t> samples = test_frame(40, 30, static_cast<unsigned>(k));
      std::memcpy(frame, samples.data(), samples.size() * sizeof(uint16_t));
    });
    for (size_t k = 0; k < c.count; ++k) EXPECT_EQ(encoder.packet(k), expected[k]) << "frame " << k;
  }
}

}  // namespace
