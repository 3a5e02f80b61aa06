// The effort levels: every level, on every kind of content, writes a stream
// that ffmpeg and our decoder both decode to exactly the samples that went
// in; level 1 is the plain stream; the fields the higher levels add to the
// record are those an independent writer puts; Golomb-Rice slices are laid
// out bit for bit as coded by hand, and damage in them is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "ffv1/decoder.h"
#include "ffv1/encoder.h"
#include "ffv1/parallel_encoder.h"
#include "ffv1/slices.h"
#include "ffv1/training.h"
#include "ffv1_streams.h"
#include "mkv/writer.h"
#include "parallel/workers.h"
#include "test_support.h"

namespace {

using kest::ffv1::Config;
using kest::ffv1::Decoder;
using kest::ffv1::Encoder;
using kest::test::Bytes;
using Frames = std::vector<uint16_t>;  // frames back to back

// `count` frames of `kind`, width x height each: small versions of the
// bench's contents (bench/contents.R).
Frames make_frames(const std::string& kind, int32_t width, int32_t height, int32_t count) {
  std::mt19937 random(static_cast<uint32_t>(width * 31 + height + count));
  std::normal_distribution<double> unit(0.0, 1.0);
  Frames frames(static_cast<size_t>(width) * height * count);
  size_t i = 0;
  for (int32_t f = 0; f < count; ++f) {
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x, ++i) {
        const double wave = std::sin((x + 2 * f) / 5.0) * std::cos(y / 7.0);
        double value;
        if (kind == "flat") {
          value = 1000;
        } else if (kind == "near flat") {
          value = 100 + std::round(0.6 * unit(random));
        } else if (kind == "microscopy") {  // dim background, a bright spot, shot noise
          const double signal = 400 + 30000 * std::exp(-((x - 9.0) * (x - 9.0) + (y - 7.0) * (y - 7.0)) / 8.0);
          value = signal + std::sqrt(signal) * unit(random);
        } else if (kind == "camera 12-bit") {
          const double signal = 2048 + 1500 * wave;
          value = std::min(4095.0, signal + std::sqrt(signal) * unit(random));
        } else if (kind == "signed CT") {  // negative values as two's complement
          const double hu = (x - 12) * (x - 12) + (y - 9) * (y - 9) < 60 ? 40 + 12 * unit(random) : -1000;
          value = hu < 0 ? hu + 65536 : hu;
        } else if (kind == "flat bands") {  // bands of rows of one value, 0 first; now and then a row is not flat
          value = (y / 3) % 3 * 500 + (y % 7 == 5 && x == width / 2);
        } else if (kind == "smooth 16-bit") {
          value = 30000 + 20000 * wave + 3 * unit(random);
        } else {  // "noise"
          value = static_cast<double>(random() & 0xFFFF);
        }
        frames[i] = static_cast<uint16_t>(std::clamp(std::round(value), 0.0, 65535.0));
      }
    }
  }
  return frames;
}

// The frames coded at `effort`, the record learned from the first frame.
struct Coded {
  Bytes record;
  std::vector<Bytes> packets;
};

// The first `count` frames coded by `encoder`, trained already.
Coded code_trained(Encoder& encoder, const Frames& frames, int32_t count) {
  const Config& config = encoder.configuration();
  const size_t frame_size = static_cast<size_t>(config.width) * config.height;
  Coded coded{encoder.extradata(), {}};
  for (int32_t f = 0; f < count; ++f) {
    coded.packets.emplace_back();
    encoder.encode_frame(frames.data() + f * frame_size, coded.packets.back());
  }
  return coded;
}

Coded code(const Config& plain, int32_t effort, const Frames& frames, int32_t count) {
  Encoder encoder(kest::ffv1::effort_config(plain, effort));
  encoder.train(frames.data(), 1, static_cast<size_t>(count));
  return code_trained(encoder, frames, count);
}

// The record's and the packets' bytes.
size_t coded_size(const Coded& coded) {
  size_t size = coded.record.size();
  for (const Bytes& packet : coded.packets) size += packet.size();
  return size;
}

// What our decoder decodes from `coded`, frames of `plain`'s size.
Frames kest_decode(const Config& plain, const Coded& coded) {
  const size_t frame_size = static_cast<size_t>(plain.width) * plain.height;
  Decoder decoder(coded.record.data(), coded.record.size(), plain.width, plain.height);
  Frames decoded(frame_size * coded.packets.size());
  for (size_t f = 0; f < coded.packets.size(); ++f) {
    decoder.decode_frame(coded.packets[f].data(), coded.packets[f].size(), decoded.data() + f * frame_size);
  }
  return decoded;
}

// What ffmpeg decodes from a Matroska file of `coded`, as gray16le samples;
// empty when it fails.
Frames ffmpeg_decode(const std::string& path, const Config& config, const Coded& coded) {
  kest::mkv::TrackInfo track;
  track.width = config.width;
  track.height = config.height;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", config.width, config.height, 24, coded.record);
  kest::mkv::Writer writer;
  writer.open(path, track);
  for (const Bytes& packet : coded.packets) writer.write_frame(packet.data(), packet.size(), true);
  writer.close();
  const std::string raw = path + ".raw";
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + path + "' -f rawvideo -pix_fmt gray16le '" + raw + "'";
  if (std::system(command.c_str()) != 0) return {};
  const Bytes bytes = kest::test::read_file(raw);
  Frames samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

class EffortFiles : public kest::test::TempDirTest {};

TEST_F(EffortFiles, EveryLevelDecodesBitForBitWithFfmpegAndKest) {
  const bool have_ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  struct Content {
    const char* kind;
    int32_t width, height, slices;
    int32_t context_model = 0;  // of the plain configuration the levels start from
  };
  const Content contents[] = {
      {"microscopy", 24, 20, 2},    {"camera 12-bit", 24, 20, 2}, {"signed CT", 24, 20, 2},
      {"smooth 16-bit", 24, 20, 1}, {"near flat", 33, 17, 2},     {"flat", 24, 20, 2},
      {"noise", 24, 20, 2},         {"microscopy", 7, 5, 1},      {"noise", 1, 1, 1},
      {"flat bands", 24, 20, 2, 1}, {"flat bands", 3, 13, 1},
  };
  const int32_t count = 3;
  for (const Content& content : contents) {
    const Frames frames = make_frames(content.kind, content.width, content.height, count);
    const Config plain{content.width, content.height, content.slices, content.slices, content.context_model, 2};
    for (int32_t effort = kest::ffv1::kMinEffort; effort <= kest::ffv1::kMaxEffort; ++effort) {
      SCOPED_TRACE(std::string(content.kind) + " " + std::to_string(content.width) + " x " +
                   std::to_string(content.height) + ", effort " + std::to_string(effort));
      const Coded coded = code(plain, effort, frames, count);
      EXPECT_EQ(kest_decode(plain, coded), frames);
      if (have_ffmpeg) {
        EXPECT_EQ(ffmpeg_decode(file("effort.mkv"), plain, coded), frames);
      }
    }
  }
}

TEST(EffortLevels, LevelOneIsThePlainStream) {
  const Frames frames = make_frames("microscopy", 24, 20, 2);
  for (int32_t context_model : {0, 1}) {
    const Config plain{24, 20, 2, 2, context_model, 2};
    const Config level_one = kest::ffv1::effort_config(plain, 1);
    Encoder encoder(plain);
    Bytes expected;
    encoder.encode_frame(frames.data(), expected);
    const Coded coded = code(plain, 1, frames, 1);
    EXPECT_EQ(coded.record, encoder.extradata());
    EXPECT_EQ(coded.packets[0], expected);
    EXPECT_EQ(level_one.context_model, context_model);
    EXPECT_EQ(level_one.coder_type, 2);
  }
  for (int32_t effort : {-1, 4}) {
    EXPECT_EQ(kest::test::failure_of([&] { kest::ffv1::effort_config(Config{4, 4, 1, 1, 0, 2}, effort); }),
              "FFV1: effort must be 0, 1, 2 or 3");
  }
}

// The records of levels 2 and 3 (the sets in use, at level 3 their initial
// states, the transition table chosen) are what the test writer, written
// apart from the encoder, puts for the same fields.
TEST(EffortLevels, RecordFieldsAreThoseAnIndependentWriterPuts) {
  for (const auto& [kind, effort] : {std::pair{"microscopy", 2}, std::pair{"flat", 2}, std::pair{"noise", 2},
                                     std::pair{"microscopy", 3}, std::pair{"flat", 3}, std::pair{"noise", 3}}) {
    SCOPED_TRACE(std::string(kind) + ", effort " + std::to_string(effort));
    const Frames frames = make_frames(kind, 24, 20, 1);
    Encoder encoder(kest::ffv1::effort_config(Config{24, 20, 2, 2, 0, 2}, effort));
    encoder.train(frames.data(), 1, 1);
    const Bytes record = encoder.extradata();
    const Decoder decoder(record.data(), record.size(), 24, 20);

    kest::test::RecordFields fields;
    fields.coder_type = 2;
    fields.h_slices_minus1 = fields.v_slices_minus1 = 1;
    fields.sets.clear();
    for (int set = 0; set < encoder.sets(); ++set) {
      bool used = false;
      for (int32_t slice = 0; slice < 4; ++slice) used = used || encoder.slice_set(slice % 2, slice / 2) == set;
      if (!used) continue;
      std::vector<std::vector<int>> runs;
      for (int table = 0; table < 5; ++table) {
        const kest::ffv1::QuantRuns table_runs = kest::ffv1::quant_runs(kest::ffv1::TableSets::wide, set, table);
        runs.emplace_back(table_runs.lengths, table_runs.lengths + table_runs.count);
      }
      fields.sets.push_back(runs);
      fields.initial_states.push_back(encoder.initial_states(set));
      EXPECT_EQ(encoder.initial_states(set).empty(), effort == 2) << kind << ": set " << set << " is used";
    }
    fields.transition = encoder.state_transition();
    EXPECT_EQ(record, fields.write()) << kind;
    EXPECT_EQ(decoder.quant_table_set_count(), static_cast<int32_t>(fields.sets.size())) << kind;
    for (size_t set = 0; set < fields.initial_states.size(); ++set) {
      EXPECT_EQ(decoder.initial_context_states(static_cast<int>(set)), fields.initial_states[set]) << kind;
    }
  }
  // The rising table differs from the custom one at entries 252 to 254
  // only, each one higher; the open one from the rising one at 242 alone.
  const uint8_t* rising = kest::ffv1::rising_state_transition();
  const uint8_t* custom = kest::ffv1::custom_state_transition();
  const uint8_t* open = kest::ffv1::open_state_transition();
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(rising[i], custom[i] + (i >= 252 && i <= 254 ? 1 : 0)) << i;
    EXPECT_EQ(open[i], rising[i] + (i == 242 ? 1 : 0)) << i;
  }
  // Under the frozen table no decision moves a state.
  uint8_t after_one[256];
  uint8_t after_zero[256];
  kest::ffv1::derive_next_states(kest::ffv1::frozen_state_transition(), after_one, after_zero);
  for (int i = 1; i < 256; ++i) {
    EXPECT_EQ(after_one[i], i) << i;
    EXPECT_EQ(after_zero[i], i) << i;
  }
}

// A static trainer keeps only how many of each state's decisions were 1s:
// it settles a state at that share of 256, and tells what the decisions cost
// there. It cannot settle under a table that moves states.
TEST(EffortLevels, StaticTrainerSettlesAtTheShareOfOnes) {
  kest::ffv1::StateTrainer trainer(1, true);
  for (int i = 0; i < 4000; ++i) {
    trainer.observe(0, i % 4 == 0 ? 1 : 0);  // zero flag 1 three times in four
    if (i % 400 == 399) trainer.end_slice();
  }
  const std::vector<uint8_t> states = trainer.settle(kest::ffv1::frozen_state_transition());
  ASSERT_EQ(states.size(), static_cast<size_t>(kest::ffv1::kContextSize));
  // 192, or a state or two nearer the record's 128 before it, whose
  // difference is cheaper to store.
  EXPECT_NEAR(states[0], 192, 2);
  // The zero flags' entropy, 4000 H(0.75) = 3245.1 bits, and 11 bits for
  // the 1000 exponent and 1000 sign decisions of the 1s, always alike
  // (0.0056 bit each at the surest state).
  EXPECT_NEAR(trainer.coded_bits(), 3256.6, 0.5);
  EXPECT_THROW(trainer.settle(kest::ffv1::rising_state_transition()), std::logic_error);
}

// Level 3 may take the frozen table only where the frames it learns from
// are the whole stream: its states are then a static model of exactly what
// is coded. A stream that goes on past them, or whose length is not known,
// keeps an adaptive table, as level 2 always does.
TEST_F(EffortFiles, FrozenTableOnlyForAStreamLearnedWhole) {
  const bool have_ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  const int32_t count = 4;
  const Frames frames = make_frames("camera 12-bit", 24, 20, count);
  const Config plain{24, 20, 1, 1, 0, 2};
  struct Case {
    int32_t effort;
    size_t stream_frames;
    bool frozen;
  };
  size_t bytes[2] = {0, 0};  // whole stream: adaptive, frozen
  for (const Case& c : {Case{3, count, true}, Case{3, count + 1, false}, Case{3, 0, false}, Case{2, count, false}}) {
    SCOPED_TRACE("effort " + std::to_string(c.effort) + ", stream of " + std::to_string(c.stream_frames) + " frames");
    Encoder encoder(kest::ffv1::effort_config(plain, c.effort));
    encoder.train(frames.data(), count, c.stream_frames);
    EXPECT_EQ(encoder.state_transition() == kest::ffv1::frozen_state_transition(), c.frozen);
    const Coded coded = code_trained(encoder, frames, count);
    if (c.effort == 3 && c.stream_frames != 0) bytes[c.frozen] = coded_size(coded);
    EXPECT_EQ(kest_decode(plain, coded), frames);
    if (have_ffmpeg) {
      EXPECT_EQ(ffmpeg_decode(file("frozen.mkv"), plain, coded), frames);
    }
  }
  EXPECT_LT(bytes[1], bytes[0]);
}

// An exponent chain laid into a table: its states follow one another under
// 1s and go back to the first under a 0; no move of another state leads into
// them or into their mirrors (256 - s), and the others' moves that did go on
// past them, so that the top and bottom states stay reachable.
TEST(EffortLevels, AnExponentChainIsEnteredOnlyAtItsStart) {
  using kest::ffv1::kChainLength;
  // Full-range noise's steps; the last two want the same state.
  const uint8_t wanted[kChainLength] = {252, 248, 239, 220, 170, 2, 2};
  for (const uint8_t* base : {kest::ffv1::rising_state_transition(), kest::ffv1::open_state_transition(),
                              kest::ffv1::frozen_state_transition()}) {
    uint8_t chain[kChainLength];
    uint8_t table[256];
    kest::ffv1::chain_state_transition(base, wanted, kChainLength, chain, table);
    EXPECT_EQ(std::vector<int>(chain, chain + kChainLength), (std::vector<int>{252, 248, 239, 220, 170, 2, 3}));
    bool reserved[256] = {};
    for (const uint8_t state : chain) reserved[state] = reserved[256 - state] = true;
    uint8_t after_one[256];
    uint8_t after_zero[256];
    kest::ffv1::derive_next_states(table, after_one, after_zero);
    for (int k = 0; k < kChainLength; ++k) {
      EXPECT_EQ(after_one[chain[k]], chain[std::min(k + 1, kChainLength - 1)]) << k;
      EXPECT_EQ(after_zero[chain[k]], chain[0]) << k;
    }
    for (int s = 1; s < 256; ++s) {
      if (reserved[s]) continue;
      EXPECT_FALSE(reserved[after_one[s]]) << s;
      EXPECT_FALSE(reserved[after_zero[s]]) << s;
      if (!reserved[base[s]]) {
        EXPECT_EQ(table[s], base[s]) << s;
      }
    }
    if (base == kest::ffv1::frozen_state_transition()) continue;
    int up = 128;
    int down = 128;
    for (int i = 0; i < 300; ++i) {
      up = after_one[up];
      down = after_zero[down];
    }
    EXPECT_EQ(up, 255);
    EXPECT_EQ(down, 1);
  }
}

// The chain trainer learns each step's share of 1s from the contexts that
// join, and a context joins only where the chain codes its exponents
// cheaper than one state would: uniform 16-bit residuals, whose steps go on
// 62 times in 63, 30 in 31, 14 in 15, 6 in 7, 2 in 3 and then never, join;
// residuals that stop at the tenth step every time do not.
TEST(EffortLevels, ChainTrainerLearnsTheStepsOfLargeExponents) {
  const int32_t contexts[2] = {3, 2};
  kest::ffv1::ChainTrainer trainer(contexts, 2);
  for (int32_t value = -32768; value < 32768; ++value) trainer.observe(1, 1, value);
  for (int i = 0; i < 1000; ++i) trainer.observe(0, 2, i % 2 ? 700 : -600);  // exponent 9 alone
  const kest::ffv1::ChainTrainer::Chain chain = trainer.settle();
  const int expected[] = {252, 248, 239, 219, 171};
  for (int step = 0; step < 5; ++step) EXPECT_NEAR(chain.wanted[step], expected[step], 1) << step;
  EXPECT_LE(chain.wanted[5], 2);
  EXPECT_EQ(chain.joins[1], (std::vector<bool>{false, true}));
  EXPECT_EQ(chain.joins[0], (std::vector<bool>{false, false, false}));
  // Over the 65,536 values, one state codes those decisions in 3.58 bits a
  // value, and the chain in about their entropy, 1.85.
  EXPECT_NEAR(chain.saved_bits / 65536, 3.58 - 1.85, 0.02);
}

// Full-range noise codes its exponents from the tenth on at a probability
// for each step at level 3, and comes out smaller than level 2 by far more
// than initial states alone save; content without large residuals lays in
// no chain. Every stream decodes bit for bit.
TEST_F(EffortFiles, LargeResidualsCodeOnAnExponentChain) {
  const bool have_ffmpeg = std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
  const int32_t count = 2;
  const Config plain{64, 64, 1, 1, 0, 2};
  size_t noise_bytes[4] = {};
  for (const auto& [kind, effort] : {std::pair{"noise", 2}, std::pair{"noise", 3}, std::pair{"camera 12-bit", 3}}) {
    SCOPED_TRACE(std::string(kind) + ", effort " + std::to_string(effort));
    const Frames frames = make_frames(kind, plain.width, plain.height, count);
    Encoder encoder(kest::ffv1::effort_config(plain, effort));
    encoder.train(frames.data(), 1, 0);
    const bool chained = std::string(kind) == "noise" && effort == 3;
    ASSERT_EQ(encoder.exponent_chain() != nullptr, chained);
    const Coded coded = code_trained(encoder, frames, count);
    if (std::string(kind) == "noise") noise_bytes[effort] = coded_size(coded);
    if (chained) {
      // The noise's contexts start their state 10 on the chain.
      const std::vector<uint8_t>& states = encoder.initial_states(encoder.slice_set(0, 0));
      size_t on_chain = 0;
      for (size_t slot = 10; slot < states.size(); slot += kest::ffv1::kContextSize) {
        on_chain += states[slot] == encoder.exponent_chain()[0];
      }
      EXPECT_GT(on_chain, 0u);
    }
    EXPECT_EQ(kest_decode(plain, coded), frames);
    if (have_ffmpeg) {
      EXPECT_EQ(ffmpeg_decode(file("chain.mkv"), plain, coded), frames);
    }
  }
  // Without the chain level 3 coded full-range noise 0.2 % smaller than
  // level 2; on it, 9 % on the bench's frames.
  EXPECT_LT(static_cast<double>(noise_bytes[3]), 0.95 * static_cast<double>(noise_bytes[2]));
}

// A flat slice's zero flag, from state 128, is coded 0 once (its first
// sample) and then 1 for every sample: under the custom and rising tables
// that run stops at state 242, a fixed point. Level 3 starts the flag where
// it stays near certain; levels 2 and 3 choose the open table for flat
// frames, under which the run goes on up to state 255.
TEST(EffortLevels, FlatSlicesLeaveTheTrap) {
  const Frames frames = make_frames("flat", 64, 64, 1);
  Encoder encoder(kest::ffv1::effort_config(Config{64, 64, 1, 1, 0, 2}, 3));
  encoder.train(frames.data(), 1, 100);
  const std::vector<uint8_t>& states = encoder.initial_states(encoder.slice_set(0, 0));
  ASSERT_FALSE(states.empty());
  // Where a run of 1s from `start`, after one 0 from 128 where `after_zero`,
  // ends under `table`.
  const auto run_of_ones_ends_at = [](const uint8_t* table, int start, bool after_zero_first) {
    uint8_t after_one[256];
    uint8_t after_zero[256];
    kest::ffv1::derive_next_states(table, after_one, after_zero);
    int state = after_zero_first ? after_zero[start] : start;
    for (int i = 0; i < 100; ++i) state = after_one[state];
    return state;
  };
  EXPECT_EQ(run_of_ones_ends_at(kest::ffv1::rising_state_transition(), 128, true), 242);
  EXPECT_EQ(run_of_ones_ends_at(kest::ffv1::open_state_transition(), 128, true), 255);
  EXPECT_EQ(encoder.state_transition(), kest::ffv1::open_state_transition());
  EXPECT_EQ(run_of_ones_ends_at(encoder.state_transition(), states[0], false), 255);  // context 0, zero flag
  Encoder level2(kest::ffv1::effort_config(Config{64, 64, 1, 1, 0, 2}, 2));
  level2.train(frames.data(), 1, 100);
  EXPECT_EQ(level2.state_transition(), kest::ffv1::open_state_transition());
}

// A Golomb-Rice 1 x 1 frame holding 4660: the sample's context is 0, so a
// run starts and ends at once ("0", no run bits at run_index 0), then the
// residual 4659 on a fresh state (k 2, zigzag 9318) escapes: twelve 0 bits
// and 9318 - 11 = 0x245B in 16 bits, padded with 0 bits:
//   0 000000000000 0010010001011011 000  ->  00 01 22 d8
TEST(GolombRice, AOneSampleSliceIsCodedAsByHand) {
  Encoder encoder(kest::ffv1::effort_config(Config{1, 1, 1, 1, 0, 1}, 0));
  const uint16_t sample = 4660;
  Bytes coded;
  encoder.encode_frame(&sample, coded);
  ASSERT_GE(coded.size(), 4 + kest::ffv1::kFooterSize);
  const Bytes bits(coded.end() - kest::ffv1::kFooterSize - 4, coded.end() - kest::ffv1::kFooterSize);
  EXPECT_EQ(bits, (Bytes{0x00, 0x01, 0x22, 0xd8}));
}

// The two readings of 16-bit Golomb-Rice codes part where an error sum
// passes 65535 or where a prediction turns on the sign of its neighbours:
// frames with either are found, each on its own, and frames with neither
// are not.
TEST(GolombRice, FramesTheReadingsWouldPartAreFound) {
  const auto made = [](uint32_t seed, const std::function<int(int, int, std::mt19937&)>& sample) {
    std::mt19937 random(seed);
    Frames frame(24 * 20);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 24; ++x) frame[static_cast<size_t>(y) * 24 + x] = static_cast<uint16_t>(sample(x, y, random));
    return frame;
  };
  struct Case {
    const char* what;
    Frames frame;
    bool alike;
  };
  const Case cases[] = {
      {"camera 12-bit", make_frames("camera 12-bit", 24, 20, 1), true},
      {"flat bands", make_frames("flat bands", 24, 20, 1), true},
      {"full-range noise", make_frames("noise", 24, 20, 1), false},
      {"noise 0..30000: sums only", made(1, [](int, int, std::mt19937& r) { return static_cast<int>(r() % 30001); }),
       false},
      {"ramp across 32768: signs only", made(2, [](int x, int y, std::mt19937&) { return 32730 + x + 2 * y; }), false},
      {"the same ramp lower", made(3, [](int x, int y, std::mt19937&) { return 1000 + x + 2 * y; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int32_t slices : {1, 2}) {
      const Config config = kest::ffv1::effort_config(Config{24, 20, slices, slices, 0, 2}, 0);
      EXPECT_EQ(kest::ffv1::golomb_reads_alike(config, c.frame.data(), 1), c.alike);
      Encoder encoder(config);
      Bytes coded;
      encoder.encode_frame(c.frame.data(), coded);
      encoder.encode_frame(c.frame.data(), coded);
      EXPECT_EQ(encoder.ambiguous_slices() == 0, c.alike);
    }
  }
}

// Golomb-Rice slices whose bits end too soon or go on past their samples are
// damaged.
TEST(GolombRice, SlicesThatEndTooSoonOrTooLateAreDamaged) {
  const Frames frame = make_frames("microscopy", 24, 20, 1);
  Encoder encoder(kest::ffv1::effort_config(Config{24, 20, 1, 1, 0, 2}, 0));
  Bytes coded;
  encoder.encode_frame(frame.data(), coded);
  const Bytes record = encoder.extradata();
  const Bytes content(coded.begin(), coded.end() - kest::ffv1::kFooterSize);
  struct Case {
    Bytes content;
    std::string problem;
  };
  const Case cases[] = {
      {Bytes(content.begin(), content.end() - 40), "Golomb-Rice codes run past the end of the slice"},
      {kest::test::concat({content, Bytes{0x00}}), "1 coded byte follows the samples"},
      {kest::test::concat({content, Bytes(3, 0xff)}), "3 coded bytes follow the samples"},
  };
  for (const Case& c : cases) {
    Bytes slice = c.content;
    kest::ffv1::append_slice_footer(slice, 0);
    Decoder decoder(record.data(), record.size(), 24, 20);
    Frames out(frame.size());
    try {
      decoder.decode_frame(slice.data(), slice.size(), out.data());
      ADD_FAILURE() << "decoded; expected " << c.problem;
    } catch (const kest::Error& e) {
      EXPECT_EQ(e.kind(), kest::ErrorKind::damaged);
      EXPECT_EQ(std::string(e.what()), "FFV1: slice 0 (column 0, row 0) is damaged: " + c.problem);
    }
  }
}

// Slots of a ParallelEncoder code alike after training: a batch codes each
// frame as one trained Encoder does.
TEST(EffortLevels, ParallelSlotsShareWhatTheFirstLearned) {
  const int32_t count = 3;
  // Level 2's sets and table; level 3's states and, for noise, its exponent
  // chain.
  for (const auto& [kind, effort] : {std::pair{"camera 12-bit", 2}, std::pair{"noise", 3}}) {
    SCOPED_TRACE(std::string(kind) + ", effort " + std::to_string(effort));
    const Config plain{64, 48, 2, 2, 0, 2};
    const size_t frame_size = static_cast<size_t>(plain.width) * plain.height;
    const Frames frames = make_frames(kind, plain.width, plain.height, count);
    Encoder serial(kest::ffv1::effort_config(plain, effort));
    serial.train(frames.data(), 1, count);
    EXPECT_EQ(serial.exponent_chain() != nullptr, effort == 3);
    const Coded expected = code_trained(serial, frames, count);
    kest::parallel::Workers workers(2);
    kest::ffv1::ParallelEncoder parallel(kest::ffv1::effort_config(plain, effort), workers);
    parallel.train(frames.data(), 1, count);
    EXPECT_EQ(parallel.extradata(), expected.record);
    parallel.encode_batch(2, [&](size_t k, uint16_t* target) {
      std::copy_n(frames.data() + k * frame_size, frame_size, target);
    });
    EXPECT_EQ(parallel.packet(0), expected.packets[0]);
    EXPECT_EQ(parallel.packet(1), expected.packets[1]);
  }
}

// The frames an encoder trains on: frame 0 always, then the first of each
// equal share, as many as the sample budget holds; a large frame alone.
TEST(EffortLevels, TrainingFramesSpreadOverTheBudget) {
  using kest::ffv1::kTrainingSamples;
  struct Case {
    size_t available;
    size_t frame_samples;
    std::vector<size_t> frames;
  };
  std::vector<size_t> all60(60);
  for (size_t i = 0; i < 60; ++i) all60[i] = i;
  const Case cases[] = {
      {1, 2048 * 2048, {0}},
      {12, 2048 * 2048, {0}},
      {3, kTrainingSamples, {0}},
      {3, kTrainingSamples / 2, {0, 1}},
      {5, kTrainingSamples / 2 - 1, {0, 2}},
      {60, 64 * 64, all60},
      {6, kTrainingSamples / 4, {0, 1, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kest::ffv1::training_frames(c.available, c.frame_samples), c.frames)
        << c.available << " frames of " << c.frame_samples << " samples";
  }
  // The share that chooses the context sets: an eighth of the budget.
  EXPECT_EQ(kest::ffv1::training_frames(60, 64 * 64, kest::ffv1::kChoosingSamples),
            (std::vector<size_t>{0, 7, 15, 22, 30, 37, 45, 52}));
  // A long volume of small slices: the budget, spread from end to end.
  const std::vector<size_t> long_volume = kest::ffv1::training_frames(10000, 17 * 21);
  EXPECT_EQ(long_volume.size(), kTrainingSamples / (17 * 21));
  EXPECT_EQ(long_volume.front(), 0u);
  EXPECT_GT(long_volume.back(), 9980u);
  EXPECT_TRUE(std::is_sorted(long_volume.begin(), long_volume.end()));
  EXPECT_TRUE(std::adjacent_find(long_volume.begin(), long_volume.end()) == long_volume.end());
}

}  // namespace
