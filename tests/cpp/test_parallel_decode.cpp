// Decoding over worker threads: the slices of one frame side by side
// (Decoder::decode_frame with Workers) and frames side by side
// (FrameLanes) must give exactly what decode_frame gives on one thread,
// samples and failures alike, whatever the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"
#include "ffv1/decoder.h"
#include "ffv1/encoder.h"
#include "ffv1/frame_lanes.h"
#include "ffv1/slices.h"
#include "parallel/workers.h"
#include "ffv1_streams.h"

namespace {

using kest::ffv1::Config;
using kest::ffv1::Decoder;
using kest::ffv1::Encoder;
using kest::ffv1::FrameLanes;
using kest::ffv1::SliceRect;
using kest::parallel::Workers;
using Bytes = std::vector<uint8_t>;
using Frame = std::vector<uint16_t>;

// A smooth ramp with noise whose strength grows with `seed`, so that the
// slices of a frame, and the frames, differ in size and in time to decode.
Frame make_frame(int32_t width, int32_t height, uint32_t seed) {
  Frame frame(static_cast<size_t>(width) * static_cast<size_t>(height));
  std::mt19937 random(seed);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t noise = random() % (1u + 40u * seed * static_cast<uint32_t>(x > width / 2));
      frame[static_cast<size_t>(y) * width + x] = static_cast<uint16_t>(300 * x + 170 * y + noise);
    }
  }
  return frame;
}

// The coded frame, its slices encoded one by one, so that a slice's bytes
// can be changed behind a footer whose CRC still holds: `damage(slice,
// bytes)` may change the slice's coded bytes before its footer is added.
Bytes code_frame(Encoder& encoder, const Frame& frame,
                 const std::function<void(int32_t, Bytes&)>& damage = nullptr) {
  const Config& config = encoder.configuration();
  Bytes coded;
  for (int32_t i = 0; i < config.num_h_slices * config.num_v_slices; ++i) {
    Bytes slice;
    encoder.encode_slice(frame.data(), i % config.num_h_slices, i / config.num_h_slices, i == 0, slice);
    slice.resize(slice.size() - 8);  // its footer, added again below
    if (damage) damage(i, slice);
    const size_t start = coded.size();
    coded.insert(coded.end(), slice.begin(), slice.end());
    kest::ffv1::append_slice_footer(coded, start);
  }
  return coded;
}

Decoder decoder_for(const Encoder& encoder) {
  const Bytes record = encoder.extradata();
  return Decoder(record.data(), record.size(), encoder.configuration().width, encoder.configuration().height);
}

// What decoding gives: the samples, or the failure's kind and message.
struct Outcome {
  Frame samples;
  std::string failure;
  kest::ErrorKind kind = kest::ErrorKind::other;

  bool operator==(const Outcome& other) const {
    return failure == other.failure && kind == other.kind && (!failure.empty() || samples == other.samples);
  }
};

Outcome outcome_of(size_t samples, const std::function<void(uint16_t*)>& decode) {
  Outcome outcome;
  outcome.samples.assign(samples, 0);
  try {
    decode(outcome.samples.data());
  } catch (const kest::Error& e) {
    outcome.failure = e.what();
    outcome.kind = e.kind();
  }
  return outcome;
}

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.failure.empty() ? "decoded" : outcome.failure);
}

struct Grid {
  int32_t width, height, h_slices, v_slices, context_model, coder_type;
};

// Frame sizes and slice grids from one slice to more slices than threads,
// with uneven slices (sizes that do not divide), both context models and
// both coders.
const Grid kGrids[] = {{40, 30, 1, 1, 0, 1}, {40, 30, 2, 2, 1, 1}, {33, 19, 3, 2, 0, 2},
                       {64, 48, 4, 4, 1, 2}, {17, 70, 1, 5, 0, 1}};

TEST(ParallelSlices, DecodeAsOneThreadDoes) {
  for (const Grid& grid : kGrids) {
    Encoder encoder(Config{grid.width, grid.height, grid.h_slices, grid.v_slices, grid.context_model, grid.coder_type});
    const Frame frame = make_frame(grid.width, grid.height, 3);
    const Bytes coded = code_frame(encoder, frame);
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(std::to_string(grid.h_slices) + " x " + std::to_string(grid.v_slices) + " slices, " +
                   std::to_string(threads) + " threads");
      Workers workers(threads);
      Decoder decoder = decoder_for(encoder);
      // Twice, so that the second frame reuses what the first left.
      for (int round = 0; round < 2; ++round) {
        Frame decoded(frame.size(), 0);
        std::vector<int> passed(frame.size(), 0);  // how often each sample was passed on
        std::mutex lock;
        decoder.decode_frame(coded.data(), coded.size(), decoded.data(), workers, [&](const SliceRect& rect) {
          std::lock_guard<std::mutex> guard(lock);
          for (int64_t y = rect.y0; y < rect.y0 + rect.height; ++y) {
            for (int64_t x = rect.x0; x < rect.x0 + rect.width; ++x) ++passed[static_cast<size_t>(y * grid.width + x)];
          }
        });
        ASSERT_EQ(decoded, frame);
        ASSERT_EQ(passed, std::vector<int>(frame.size(), 1));
        EXPECT_TRUE(decoder.last_frame_keyframe());
      }
    }
  }
}

// A changed byte in one slice or in two: found by the CRC where the footer
// is left as it was, by the decoding itself where the footer is made to
// match (a terminating bit, bytes left over, or samples that decode from
// the changed bytes). Either way the frame fails, or decodes, exactly as on
// one thread: with the first slice's failure in the frame's order.
TEST(ParallelSlices, DamageReportedAsOneThreadReportsIt) {
  const Grid grid{48, 36, 3, 2, 1, 2};
  Encoder encoder(Config{grid.width, grid.height, grid.h_slices, grid.v_slices, grid.context_model, grid.coder_type});
  const Frame frame = make_frame(grid.width, grid.height, 5);
  const size_t samples = frame.size();
  const int32_t slices = grid.h_slices * grid.v_slices;
  struct Case {
    std::vector<int32_t> damaged;  // slices changed
    bool crc_kept;                 // the footer still holds the CRC of the bytes before the change
  };
  std::vector<Case> cases;
  for (int32_t slice = 0; slice < slices; ++slice) {
    cases.push_back({{slice}, false});
    cases.push_back({{slice}, true});
  }
  cases.push_back({{1, 4}, false});
  cases.push_back({{4, 1}, true});
  cases.push_back({{0, slices - 1}, false});
  int failures = 0;
  for (const Case& c : cases) {
    for (const size_t where : {size_t{5}, size_t{0}}) {  // in the samples' bytes; the last byte (0 from the end)
      const Bytes intact = code_frame(encoder, frame);
      Bytes coded = code_frame(encoder, frame, [&](int32_t slice, Bytes& bytes) {
        for (const int32_t damaged : c.damaged) {
          if (damaged == slice) bytes[where == 0 ? bytes.size() - 1 : where] ^= 0x10;
        }
      });
      if (c.crc_kept) {
        // The changed bytes behind the intact slices' footers: every CRC of
        // a changed slice now fails.
        ASSERT_EQ(coded.size(), intact.size());
        kest::ffv1::FrameSlices found;
        kest::ffv1::find_slices(intact.data(), intact.size(), grid.h_slices, grid.v_slices, found);
        for (const kest::ffv1::SliceSpan& span : found.slices) {
          std::copy(intact.begin() + static_cast<ptrdiff_t>(span.start + span.size),
                    intact.begin() + static_cast<ptrdiff_t>(span.start + span.size + 8),
                    coded.begin() + static_cast<ptrdiff_t>(span.start + span.size));
        }
      }
      Decoder alone = decoder_for(encoder);
      const Outcome expected =
          outcome_of(samples, [&](uint16_t* out) { alone.decode_frame(coded.data(), coded.size(), out); });
      if (!expected.failure.empty()) ++failures;
      for (int threads = 2; threads <= 4; ++threads) {
        Workers workers(threads);
        Decoder decoder = decoder_for(encoder);
        const Outcome got = outcome_of(samples, [&](uint16_t* out) {
          decoder.decode_frame(coded.data(), coded.size(), out, workers, nullptr);
        });
        EXPECT_EQ(got, expected) << threads << " threads, slices changed: " << c.damaged.front() << "...";
        // The decoder goes on to the next frame as one that failed or not.
        const Outcome next = outcome_of(samples, [&](uint16_t* out) {
          decoder.decode_frame(intact.data(), intact.size(), out, workers, nullptr);
        });
        EXPECT_EQ(next.samples, frame);
      }
    }
  }
  // The cases are meant to fail: most of them must.
  EXPECT_GT(failures, static_cast<int>(cases.size()));
}

// A stream of intra 0 whose frames go on from the one before, slice by
// slice, each from the states the slice at its place ended with: 8 slices
// of one sample, written in an order of their own in each frame. Decoded
// over 1 to 4 threads, frame after frame, every frame comes out, or fails,
// as on one thread; a frame that fails leaves no states to go on from.
TEST(ParallelSlices, FramesThatGoOnFromTheFrameBefore) {
  constexpr int kSlices = 8;
  kest::test::RecordFields fields;
  fields.intra = 0;
  fields.h_slices_minus1 = kSlices - 1;
  const Bytes record = fields.write();
  std::mt19937 random(7);
  uint8_t contexts[kSlices][32];
  std::vector<Bytes> stream;
  for (int k = 0; k < 12; ++k) {
    const bool keyframe = k % 5 == 0;
    int order[kSlices];
    for (int i = 0; i < kSlices; ++i) order[i] = i;
    std::shuffle(order, order + kSlices, random);
    Bytes coded;
    for (int i = 0; i < kSlices; ++i) {
      Bytes slice = kest::test::carried_slice(i == 0, keyframe, static_cast<uint32_t>(order[i]),
                                              static_cast<uint16_t>(random()), contexts[order[i]]);
      if (k == 7 && i == 5) {
        // Bytes more behind a footer that matches them: found by decoding
        // the slice, which ends before them.
        slice.resize(slice.size() - 8);
        slice.insert(slice.end(), {0x5a, 0x5a, 0x5a, 0x5a});
        kest::ffv1::append_slice_footer(slice, 0);
      }
      coded.insert(coded.end(), slice.begin(), slice.end());
    }
    stream.push_back(coded);
  }
  stream[3][stream[3].size() / 2] ^= 0x04;  // a CRC of frame 3 fails: 4 has nothing to go on from
  std::vector<Outcome> expected;
  Decoder alone(record.data(), record.size(), kSlices, 1);
  for (const Bytes& coded : stream) {
    expected.push_back(outcome_of(kSlices, [&](uint16_t* out) { alone.decode_frame(coded.data(), coded.size(), out); }));
  }
  EXPECT_TRUE(expected[2].failure.empty());
  EXPECT_NE(expected[3].failure, "");
  EXPECT_EQ(expected[4].failure, "FFV1: frame is not a keyframe and the frame before it was not decoded");
  EXPECT_TRUE(expected[11].failure.empty());
  EXPECT_NE(expected[7].failure, "");
  EXPECT_EQ(expected[8].failure, expected[4].failure);
  for (int threads = 1; threads <= 4; ++threads) {
    Workers workers(threads);
    Decoder decoder(record.data(), record.size(), kSlices, 1);
    for (size_t k = 0; k < stream.size(); ++k) {
      const Outcome got = outcome_of(kSlices, [&](uint16_t* out) {
        decoder.decode_frame(stream[k].data(), stream[k].size(), out, workers, nullptr);
      });
      EXPECT_EQ(got, expected[k]) << threads << " threads, frame " << k;
    }
  }
}

// `count` frames of `grid` (make_frame with seeds from `seed` on), coded,
// and the record of their stream.
struct Stream {
  std::vector<Frame> frames;
  std::vector<Bytes> coded;
  Bytes record;
};

Stream coded_stream(const Grid& grid, uint32_t count, uint32_t seed) {
  Encoder encoder(Config{grid.width, grid.height, grid.h_slices, grid.v_slices, grid.context_model, grid.coder_type});
  Stream stream;
  for (uint32_t k = 0; k < count; ++k) {
    stream.frames.push_back(make_frame(grid.width, grid.height, seed + k));
    stream.coded.push_back(code_frame(encoder, stream.frames.back()));
  }
  stream.record = encoder.extradata();
  return stream;
}

// What decode_frames() of a few frames gave: each frame as its slices were
// passed on, how often each sample was passed on, and how often each frame
// was loaded. load() also moves a plain "file position" that all lanes
// share, as reading one file would: it runs on one lane at a time.
struct Taken {
  std::vector<Frame> passed;
  std::vector<std::vector<int>> times;
  std::vector<int> loads;
  FrameLanes::Outcome outcome;
  size_t position = 0;
};

Taken take_frames(FrameLanes& lanes, const Grid& grid, const std::vector<Bytes>& coded,
                  const std::vector<std::pair<size_t, size_t>>& rounds, const std::vector<size_t>& skipped,
                  const std::vector<size_t>& unreadable = {},
                  const std::function<bool(size_t, const Taken&)>& between = nullptr) {
  const size_t samples = static_cast<size_t>(grid.width) * static_cast<size_t>(grid.height);
  Taken taken{std::vector<Frame>(coded.size(), Frame(samples, 0)),
              std::vector<std::vector<int>>(coded.size(), std::vector<int>(samples, 0)),
              std::vector<int>(coded.size(), 0),
              {0, nullptr, false, 0}};
  const auto among = [](const std::vector<size_t>& set, size_t k) {
    return std::find(set.begin(), set.end(), k) != set.end();
  };
  for (const auto& [first, end] : rounds) {
    taken.outcome = lanes.decode_frames(
        first, end, [&](size_t k) { return among(skipped, k); },
        [&](size_t k, Bytes& packet) {
          ++taken.loads[k];
          taken.position = k;
          if (among(unreadable, k)) throw kest::Error(kest::ErrorKind::io, "frame " + std::to_string(k) + " is gone");
          packet = coded[k];
        },
        [&](size_t k, const uint16_t* decoded, const SliceRect& rect) {
          for (int64_t y = rect.y0; y < rect.y0 + rect.height; ++y) {
            for (int64_t x = rect.x0; x < rect.x0 + rect.width; ++x) {
              const size_t at = static_cast<size_t>(y * grid.width + x);
              taken.passed[k][at] = decoded[at];
              ++taken.times[k][at];
            }
          }
        },
        between ? FrameLanes::Between([&](size_t done) { return between(done, taken); }) : nullptr);
    if (taken.outcome.error) break;
  }
  return taken;
}

// Frames side by side, each lane taking the next frame not yet taken, over
// rounds of several sizes: every frame is loaded once and passed on, slice
// by slice, as decode_frame gives it on one thread; frames passed over are
// neither loaded nor passed on.
TEST(ParallelFrames, FramesTakenInTurnDecodeAsOneThreadDoes) {
  const Grid grid{40, 24, 2, 2, 1, 1};
  const auto [frames, coded, record] = coded_stream(grid, 11, 0);
  const std::vector<size_t> skipped = {3, 4, 10};
  for (int threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Workers workers(threads);
    FrameLanes lanes(workers, record.data(), record.size(), grid.width, grid.height);
    ASSERT_EQ(lanes.size(), static_cast<size_t>(threads));
    const Taken taken = take_frames(lanes, grid, coded, {{0, 1}, {1, 6}, {6, 6}, {6, 11}}, skipped);
    EXPECT_EQ(taken.outcome.failed, 11u);
    EXPECT_FALSE(taken.outcome.error);
    for (size_t k = 0; k < frames.size(); ++k) {
      const bool passed_over = std::find(skipped.begin(), skipped.end(), k) != skipped.end();
      EXPECT_EQ(taken.loads[k], passed_over ? 0 : 1) << "frame " << k;
      EXPECT_EQ(taken.times[k], std::vector<int>(frames[k].size(), passed_over ? 0 : 1)) << "frame " << k;
      if (!passed_over) {
        EXPECT_EQ(taken.passed[k], frames[k]) << "frame " << k;
      }
    }
  }
}

// Frames that do not decode or cannot be loaded: the failure is that of the
// first such frame in order, as decoding the frames one after another would
// meet it, whichever lane met it first; the frames before it are decoded,
// and on one lane none after it is loaded.
TEST(ParallelFrames, TheFirstFailingFrameFails) {
  const Grid grid{32, 20, 2, 1, 0, 1};
  const auto [frames, coded, record] = coded_stream(grid, 6, 1);
  struct Case {
    std::vector<size_t> damaged, unreadable, skipped;
    size_t first_failing;  // 6: none
  };
  const Case cases[] = {
      {{0}, {}, {}, 0},       {{5}, {}, {}, 5},        {{3, 2}, {}, {}, 2},     {{4, 1, 5}, {}, {}, 1},
      {{}, {2}, {}, 2},       {{4}, {1, 5}, {}, 1},    {{1}, {3}, {}, 1},       {{1, 2}, {}, {1}, 2},
      {{2}, {4}, {2, 4}, 6},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> stream = coded;
    for (const size_t k : c.damaged) stream[k][stream[k].size() / 3] ^= 0x01;
    Outcome expected;
    bool loading = false;
    if (c.first_failing < stream.size()) {
      loading = std::find(c.unreadable.begin(), c.unreadable.end(), c.first_failing) != c.unreadable.end();
      Decoder alone(record.data(), record.size(), grid.width, grid.height);
      const Bytes& bad = stream[c.first_failing];
      expected = loading ? Outcome{{}, "frame " + std::to_string(c.first_failing) + " is gone", kest::ErrorKind::io}
                         : outcome_of(frames[0].size(), [&](uint16_t* out) { alone.decode_frame(bad.data(), bad.size(), out); });
      ASSERT_NE(expected.failure, "");
    }
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(std::to_string(threads) + " threads, first failing " + std::to_string(c.first_failing));
      Workers workers(threads);
      FrameLanes lanes(workers, record.data(), record.size(), grid.width, grid.height);
      const Taken taken = take_frames(lanes, grid, stream, {{0, stream.size()}}, c.skipped, c.unreadable);
      EXPECT_EQ(taken.outcome.failed, c.first_failing);
      EXPECT_EQ(taken.outcome.done, c.first_failing);
      EXPECT_EQ(static_cast<bool>(taken.outcome.error), c.first_failing < stream.size());
      if (taken.outcome.error) {
        const Outcome got = outcome_of(0, [&](uint16_t*) { std::rethrow_exception(taken.outcome.error); });
        EXPECT_EQ(got, expected);
        EXPECT_EQ(taken.outcome.loading, loading);
      }
      for (size_t k = 0; k < c.first_failing && k < stream.size(); ++k) {
        if (std::find(c.skipped.begin(), c.skipped.end(), k) == c.skipped.end()) {
          EXPECT_EQ(taken.passed[k], frames[k]) << "frame " << k;
        }
      }
      // A lane that has seen a failure takes no frame after it.
      if (threads == 1) {
        for (size_t k = c.first_failing + 1; k < stream.size(); ++k) EXPECT_EQ(taken.loads[k], 0) << "frame " << k;
      }
    }
  }
}

// between() runs on the calling thread, after frames it decoded, with a
// count of frames that only grows, below which every frame is whole and may
// be read (ThreadSanitizer checks that the lanes' writes are seen there);
// when it returns false, the lanes stop taking frames, and the outcome says
// how far they got.
TEST(ParallelFrames, BetweenFramesTheCallerSeesFinishedFramesAndCanStop) {
  const Grid grid{24, 16, 2, 1, 1, 1};
  const auto [frames, coded, record] = coded_stream(grid, 12, 0);
  const size_t passed_over = 5;
  const std::thread::id caller = std::this_thread::get_id();
  const auto check_whole = [&](const Taken& taken, size_t k) {
    if (k == passed_over) return;
    EXPECT_EQ(taken.times[k], std::vector<int>(frames[k].size(), 1)) << "frame " << k;
    EXPECT_EQ(taken.passed[k], frames[k]) << "frame " << k;
  };
  for (const size_t stop_at : {size_t{12}, size_t{3}}) {
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE(std::to_string(threads) + " threads, stop at " + std::to_string(stop_at));
      Workers workers(threads);
      FrameLanes lanes(workers, record.data(), record.size(), grid.width, grid.height);
      size_t seen = 0;  // the frames found whole so far
      int calls = 0;
      const Taken taken =
          take_frames(lanes, grid, coded, {{0, coded.size()}}, {passed_over}, {}, [&](size_t done, const Taken& so_far) {
            ++calls;
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_GE(done, seen);
            EXPECT_LE(done, coded.size());
            for (; seen < done; ++seen) check_whole(so_far, seen);
            return done < stop_at;
          });
      EXPECT_FALSE(taken.outcome.error);
      EXPECT_EQ(taken.outcome.failed, coded.size());
      EXPECT_GE(taken.outcome.done, seen);
      for (size_t k = 0; k < taken.outcome.done; ++k) check_whole(taken, k);
      if (stop_at == coded.size()) {
        EXPECT_EQ(taken.outcome.done, coded.size());
      }
      if (threads == 1) {
        // One lane, on the caller: a call after each frame it decoded, and
        // nothing taken once it said stop.
        EXPECT_EQ(calls, stop_at == coded.size() ? 11 : 3);
        EXPECT_EQ(taken.outcome.done, stop_at);
        for (size_t k = stop_at; k < coded.size(); ++k) EXPECT_EQ(taken.loads[k], 0) << "frame " << k;
      }
    }
  }
}

}  // namespace
