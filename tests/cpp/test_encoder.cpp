/*
 * Pins the plain FFV1 encoder's observable behaviour: its configuration checks and their order,
 * its quantisation tables and context counts, the exact bytes of its configuration record and of
 * small coded frames, how a width splits into slices, and how whole coded frames are laid out as
 * slices with footers. Each test builds an Encoder from a Config, whose fields the cases give as
 * width, height, slice columns, slice rows, context model and coder type, and then reads either
 * extradata or what encode_frame appends. The helpers encode, slice_sizes and noise are shared by
 * the frame tests; each coded frame is found again through the slice footers.
 */
#include "ffv1/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffv1/crc32.h"
#include "ffv1/range_coder.h"
#include "ffv1/slices.h"

namespace {

using kest::ffv1::Config;
using kest::ffv1::Encoder;
using Bytes = std::vector<uint8_t>;

// Uses a fresh encoder for each call, so the bytes returned are one frame coded from a new encoder
// and nothing else.
Bytes encode(const Config& config, const std::vector<uint16_t>& frame) {
  Encoder encoder(config);
  Bytes out;
  encoder.encode_frame(frame.data(), out);
  return out;
}

// Passes only when constructing the encoder throws exactly `Exception` with `message`. A different
// std::exception is reported as the wrong type, and constructing without a throw is reported as
// accepted.
template <class Exception>
void expect_refused(const Config& config, const char* message) {
  try {
    Encoder encoder(config);
    ADD_FAILURE() << "accepted; expected " << message;
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type for " << message << ": " << e.what();
  }
}

// The cases fix the order of the checks: frame size, then slice grid, then context model, then
// coder type. A config that breaks several of them must report only the first.
TEST(EncoderConfig, ValidationOrderAndMessages) {
  struct Case {
    Config config;
    const char* message;
  };
  const char* size = "FFV1: invalid frame size";
  const char* slices = "FFV1: invalid slice count";
  const char* model = "FFV1: context_model must be 0 or 1";
  const char* coder = "FFV1: coder_type must be 1 or 2";
  const Case cases[] = {
      {{0, 4, 1, 1, 0, 1}, size},
      {{0, 4, 0, 0, 7, 9}, size},  // the frame size is checked first
      {{4, 0, 1, 1, 0, 1}, size},
      {{-3, 4, 1, 1, 0, 1}, size},
      {{4, 4, 0, 1, 0, 1}, slices},
      {{4, 4, 1, -1, 0, 1}, slices},
      {{4, 4, 5, 1, 0, 1}, slices},   // one slice column more than the width
      {{4, 4, 1, 5, 0, 1}, slices},
      {{4, 4, 5, 1, 2, 3}, slices},   // before the context model and coder type
      {{4, 4, 1, 1, -1, 1}, model},
      {{4, 4, 1, 1, 2, 1}, model},
      {{4, 4, 1, 1, 2, 0}, model},    // before the coder type
      {{4, 4, 1, 1, 0, 0}, coder},
      {{4, 4, 1, 1, 1, 3}, coder},
  };
  // The last case shows that 4 slice columns on a width of 4 and 3 rows on a height of 3 are
  // allowed, so the slice counts may reach but not pass the width and height.
  for (const Case& c : cases) expect_refused<std::invalid_argument>(c.config, c.message);
  // A slice per column or row is the finest grid.
  EXPECT_NO_THROW(Encoder(Config{4, 3, 4, 3, 1, 2}));
}

// The context counts follow from the tables: each table's last positive entry is its top level
// times its multiplier. Set 0 gives 4 + 36 + 324 = 364 and set 1 gives 4 + 36 + 162 + 810 + 4050 =
// 5062, each one below 365 and 5063.
TEST(EncoderConfig, QuantisationTables) {
  const Encoder encoder(Config{8, 8, 1, 1, 0, 1});
  EXPECT_EQ(encoder.contexts(0), 365);
  EXPECT_EQ(encoder.contexts(1), 5063);

  // Last index of each level of the nine-level and five-level sources.
  const int nine_level_ends[] = {4, 12, 26, 55, 127};
  const int five_level_ends[] = {10, 49, 127};
  struct TableShape {
    const int* level_ends;
    int levels;
    int multiplier;
  };
  const TableShape nine1{nine_level_ends, 5, 1}, nine9{nine_level_ends, 5, 9}, nine81{nine_level_ends, 5, 81};
  const TableShape five81{five_level_ends, 3, 81}, five405{five_level_ends, 3, 405};
  const TableShape five2025{five_level_ends, 3, 2025}, zero{nullptr, 1, 0};
  const TableShape shapes[2][5] = {{nine1, nine9, nine81, zero, zero}, {nine1, nine9, five81, five405, five2025}};

  // Walks indices 0 to 127 and steps `level` just after each listed end, so index 4 is still level
  // 0 and index 5 is level 1. A table with no ends, the `zero` shape, stays all zero.
  for (int set = 0; set < 2; ++set) {
    int largest_context = 0;
    for (int t = 0; t < 5; ++t) {
      const int16_t* table = encoder.quant_table(set, t);
      const TableShape& shape = shapes[set][t];
      int level = 0;
      for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(table[i], shape.multiplier * level) << "set " << set << " table " << t << " index " << i;
        if (shape.level_ends && i == shape.level_ends[level]) ++level;
      }
      // Entries 129 to 255 mirror 1 to 127 with their sign flipped, and entry 128 takes the
      // negative of entry 127, so the tables act as odd functions of a signed 8-bit difference.
      for (int i = 1; i < 128; ++i) EXPECT_EQ(table[256 - i], -table[i]);
      EXPECT_EQ(table[128], -table[127]);
      largest_context += table[127];
    }
    EXPECT_LT(largest_context, encoder.contexts(set));
  }
  // Set 1, table 1 is the nine-level shape times 9, so its top level is 4 × 9 = 36 and entry 128
  // mirrors it as -36.
  EXPECT_EQ(encoder.quant_table(1, 1)[127], 36);
  EXPECT_EQ(encoder.quant_table(1, 1)[128], -36);
  EXPECT_EQ(encoder.quant_table(1, 1)[129], -36);
}

TEST(EncoderConfig, StateTransitionFollowsCoderType) {
  EXPECT_EQ(Encoder(Config{4, 4, 1, 1, 0, 2}).state_transition(), kest::ffv1::custom_state_transition());
  EXPECT_EQ(Encoder(Config{4, 4, 1, 1, 0, 1}).state_transition(), kest::ffv1::default_state_transition());
}

// The records are compared whole for coder type 1. For the 200-byte coder type 2 record, only the
// leading 8 bytes and the trailing 4 are pinned.
TEST(EncoderRecord, KnownRecords) {
  const Bytes one_slice = {0x56, 0x00, 0x67, 0x9b, 0x39, 0x44, 0xe4, 0x8a, 0xc8, 0x8e, 0x6c, 0x97, 0x8c,
                           0xcb, 0x22, 0x36, 0x5c, 0xb0, 0x2a, 0x2e, 0x70, 0x78, 0xf1, 0xe2, 0xd2, 0xf7,
                           0x45, 0x14, 0xb7, 0xab, 0x55, 0xde, 0x7b, 0xa9, 0x0b, 0xa0, 0x79, 0xf5, 0xd5,
                           0x76, 0x6b, 0x04, 0xb4, 0x50, 0x7b, 0x80, 0x10, 0x8a, 0xbc, 0x5a, 0xc1, 0xac};
  const Bytes four_slices = {0x56, 0x00, 0x67, 0x85, 0x51, 0x86, 0x6b, 0x01, 0xf9, 0xe9, 0xf5, 0x1c, 0xbd,
                             0x74, 0x00, 0xf9, 0x6d, 0x49, 0x04, 0x79, 0x31, 0xd1, 0xdf, 0xbf, 0x27, 0xd5,
                             0xcd, 0x66, 0xa0, 0xd9, 0xce, 0x07, 0x6f, 0xd2, 0x7d, 0x16, 0x9d, 0x6d, 0x8b,
                             0x34, 0xd8, 0x01, 0x5d, 0x6f, 0x27, 0xe0, 0x79, 0x60, 0xf6, 0xd4, 0xee, 0xce};
  EXPECT_EQ(Encoder(Config{64, 48, 1, 1, 0, 1}).extradata(), one_slice);
  EXPECT_EQ(Encoder(Config{64, 48, 2, 2, 0, 1}).extradata(), four_slices);

  const Bytes custom = Encoder(Config{64, 48, 1, 1, 0, 2}).extradata();
  ASSERT_EQ(custom.size(), 200u);
  EXPECT_EQ(Bytes(custom.begin(), custom.begin() + 8), (Bytes{0x56, 0x06, 0x1e, 0x2f, 0xfd, 0xb8, 0x46, 0xd7}));
  EXPECT_EQ(Bytes(custom.end() - 4, custom.end()), (Bytes{0xd0, 0x2c, 0x4f, 0x6a}));
}

// Record lengths grow only with the slice count: for coder type 1, 52 bytes for 1 or 4 slices, 54
// for 256 and 56 for 65536. The checksum taken over the whole record, its own trailing bytes
// included, must come to 0.
TEST(EncoderRecord, LengthsAndCrcForSliceGrids) {
  struct Case {
    int32_t slices;
    size_t default_length;
    size_t custom_length;
  };
  for (const Case& c : {Case{1, 52, 200}, Case{2, 52, 200}, Case{16, 54, 202}, Case{256, 56, 203}}) {
    for (int32_t coder_type : {1, 2}) {
      const Bytes record = Encoder(Config{256, 256, c.slices, c.slices, 1, coder_type}).extradata();
      EXPECT_EQ(record.size(), coder_type == 1 ? c.default_length : c.custom_length)
          << c.slices << " slices, coder_type " << coder_type;
      EXPECT_EQ(kest::ffv1::crc32_ieee(record.data(), record.size()), 0u);
    }
  }
}

// Changing the context model or the frame size leaves the record alone, while swapping a 2 x 3
// grid for 3 x 2 changes it. Asking for extradata twice also gives the same bytes.
TEST(EncoderRecord, DependsOnlyOnCoderTypeAndSliceGrid) {
  for (int32_t coder_type : {1, 2}) {
    const Bytes reference = Encoder(Config{64, 48, 2, 3, 0, coder_type}).extradata();
    EXPECT_EQ(Encoder(Config{64, 48, 2, 3, 1, coder_type}).extradata(), reference);
    EXPECT_EQ(Encoder(Config{5, 3, 2, 3, 0, coder_type}).extradata(), reference);
    EXPECT_EQ(Encoder(Config{1000, 7, 2, 3, 1, coder_type}).extradata(), reference);
    EXPECT_NE(Encoder(Config{64, 48, 3, 2, 0, coder_type}).extradata(), reference);
  }
  const Encoder encoder(Config{64, 48, 2, 3, 0, 2});
  EXPECT_EQ(encoder.extradata(), encoder.extradata());
}

TEST(EncoderFrame, KnownFrames) {
  struct Case {
    const char* name;
    Config config;
    std::vector<uint16_t> frame;
    Bytes coded;
  };
  const Case cases[] = {
      {"4x4 zeros, coder_type 1",
       {4, 4, 1, 1, 0, 1},
       std::vector<uint16_t>(16, 0),
       {0xfc, 0x2c, 0x0f, 0xea, 0x00, 0x00, 0x04, 0x00, 0x0f, 0x77, 0x27, 0x50}},
      {"4x4 zeros, coder_type 2",
       {4, 4, 1, 1, 0, 2},
       std::vector<uint16_t>(16, 0),
       {0xef, 0xdc, 0x70, 0x00, 0x00, 0x03, 0x00, 0x68, 0x59, 0x75, 0xdd}},
      {"1x1 holding 4660",
       {1, 1, 1, 1, 0, 1},
       {4660},
       {0xfc, 0x29, 0xa5, 0xd6, 0xdc, 0x80, 0x00, 0x00, 0x06, 0x00, 0x90, 0x71, 0xbd, 0xca}},
      {"2x2 zeros in 2x2 slices",
       {2, 2, 2, 2, 0, 1},
       {0, 0, 0, 0},
       {0xfc, 0x2a, 0x00, 0x00, 0x02, 0x00, 0x6e, 0xc9, 0x63, 0x13, 0x3d, 0xee, 0x1b, 0x00, 0x00,
        0x03, 0x00, 0xde, 0xdf, 0xb1, 0xc1, 0x9c, 0x2b, 0xa0, 0x00, 0x00, 0x03, 0x00, 0x61, 0x67,
        0x72, 0xed, 0x10, 0xc6, 0x52, 0x00, 0x00, 0x03, 0x00, 0xac, 0x25, 0x6c, 0x26}},
      // The last sample is predicted from signed neighbours (L 1, T -1, TL 0)
      // as 0, so its residual is 0.
      {"2x2 rows (0, 65535) and (1, 0)",
       {2, 2, 1, 1, 0, 1},
       {0, 65535, 1, 0},
       {0xfc, 0x29, 0xf5, 0x00, 0x00, 0x03, 0x00, 0xe7, 0x7a, 0x8a, 0x87}},
  };
  // Each case codes one frame on a new encoder, so a byte mismatch points at that frame alone.
  for (const Case& c : cases) EXPECT_EQ(encode(c.config, c.frame), c.coded) << c.name;
}

TEST(EncoderFrame, SliceGrid) {
  struct Case {
    int32_t width;
    int32_t slices;
    std::vector<int64_t> starts;
    std::vector<int64_t> widths;
  };
  const Case cases[] = {
      {5, 2, {0, 2}, {2, 3}},
      {7, 3, {0, 2, 4}, {2, 2, 3}},
      {4, 4, {0, 1, 2, 3}, {1, 1, 1, 1}},
      {2147483647, 2, {0, 1073741823}, {1073741823, 1073741824}},  // products need 64 bits
  };
  // Checks each split both across the width and down the height, since the same rule is expected
  // for columns and rows. For width 7 in 3 slices the starts are 0, 7/3 = 2 and 14/3 = 4, which
  // leaves the last slice the remainder, 3.
  for (const Case& c : cases) {
    for (int32_t s = 0; s < c.slices; ++s) {
      const kest::ffv1::SliceRect across = kest::ffv1::slice_rect(c.width, 1, c.slices, 1, s, 0);
      EXPECT_EQ(across.x0, c.starts[s]);
      EXPECT_EQ(across.width, c.widths[s]);
      EXPECT_EQ(across.height, 1);
      const kest::ffv1::SliceRect down = kest::ffv1::slice_rect(1, c.width, 1, c.slices, 0, s);
      EXPECT_EQ(down.y0, c.starts[s]);
      EXPECT_EQ(down.height, c.widths[s]);
    }
  }
}

// The sizes of the slices of a coded frame, in order, as their footers give
// them; an empty list if a footer is damaged.
std::vector<uint64_t> slice_sizes(const Bytes& coded) {
  // Any problem found in any footer turns the whole result empty, so a caller cannot tell a
  // damaged frame from one with no slices.
  kest::ffv1::FrameSlices found;
  kest::ffv1::find_slices(coded.data(), coded.size(), 0, 0, found);
  std::vector<uint64_t> sizes;
  if (!found.problems.empty()) return sizes;
  for (const kest::ffv1::SliceSpan& slice : found.slices) sizes.push_back(slice.size);
  return sizes;
}

// Keeps only the low 16 bits of each Mersenne Twister draw, which makes full-range samples that
// are the same for a given seed.
std::vector<uint16_t> noise(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> samples(count);
  for (auto& sample : samples) sample = static_cast<uint16_t>(random());
  return samples;
}

// The grids reach 7 columns on a width of 7 and 5 rows on a height of 5, so every slice down to a
// single column or row must still end in a footer that can be found.
TEST(EncoderFrame, EverySliceEndsInAFooter) {
  for (int32_t h_slices : {1, 2, 3, 7}) {
    for (int32_t v_slices : {1, 2, 5}) {
      const Bytes coded = encode(Config{7, 5, h_slices, v_slices, 1, 2}, noise(35, 3));
      EXPECT_EQ(slice_sizes(coded).size(), static_cast<size_t>(h_slices * v_slices))
          << h_slices << " x " << v_slices;
    }
  }
}

// Coding the same two frames in either order gives identical bytes, so no state carries from one
// frame into the next.
TEST(EncoderFrame, FramesAreIndependent) {
  const std::vector<uint16_t> first = noise(40 * 30, 1), second = noise(40 * 30, 2);
  Encoder encoder(Config{40, 30, 3, 2, 1, 2});
  Bytes a, b, b_first, a_second;
  encoder.encode_frame(first.data(), a);
  encoder.encode_frame(second.data(), b);
  encoder.encode_frame(second.data(), b_first);
  encoder.encode_frame(first.data(), a_second);
  EXPECT_EQ(a, a_second);
  EXPECT_EQ(b, b_first);
  EXPECT_NE(a, b);

  // encode_frame appends: two frames in one vector are the two codings.
  Bytes both;
  encoder.encode_frame(first.data(), both);
  encoder.encode_frame(second.data(), both);
  Bytes expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(both, expected);
}

TEST(EncoderFrame, SliceTooLargeForFooterLeavesOutputUnchanged) {
  // Full-range noise costs more than 16 bits a sample: 4096 x 4096 in one
  // slice is more than 32 MiB.
  const int32_t side = 4096;
  // 4096 × 4096 is 16,777,216 samples, at more than 2 bytes each.
  const std::vector<uint16_t> frame = noise(size_t{side} * side, 11);
  Encoder encoder(Config{side, side, 1, 1, 0, 2});
  Bytes out = {0x01, 0x02, 0x03};
  try {
    encoder.encode_frame(frame.data(), out);
    FAIL() << "a slice of more than 16 MiB was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FFV1: slice larger than 16 MiB, use more slices");
  }
  // A refused frame must leave earlier bytes in `out` as they were and must add nothing to them.
  EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03}));

  // With more slices the same frame fits.
  Encoder sliced(Config{side, side, 2, 2, 0, 2});
  out.clear();
  sliced.encode_frame(frame.data(), out);
  EXPECT_EQ(slice_sizes(out).size(), 4u);
}

}  // namespace
