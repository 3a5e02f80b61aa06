#include "ffv1/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffv1/crc32.h"
#include "ffv1/encoder.h"
#include "ffv1/range_coder.h"

namespace {

using kest::ffv1::Config;
using kest::ffv1::Decoder;
using kest::ffv1::Encoder;
using kest::ffv1::RangeEncoder;
using Bytes = std::vector<uint8_t>;
using Frame = std::vector<uint16_t>;

Decoder decoder_for(const Encoder& encoder) {
  const Bytes record = encoder.extradata();
  return Decoder(record.data(), record.size(), encoder.configuration().width, encoder.configuration().height);
}

// Expects `action` to throw std::runtime_error with exactly `message`.
void expect_failure(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no failure; expected " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// ---------------------------------------------------------------------------
// Round trips

Frame make_frame(const std::string& kind, int32_t width, int32_t height) {
  Frame frame(static_cast<size_t>(width) * height);
  std::mt19937 random(static_cast<uint32_t>(width * 7919 + height));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint16_t& sample = frame[static_cast<size_t>(y) * width + x];
      if (kind == "zeros") {
        sample = 0;
      } else if (kind == "noise") {
        sample = static_cast<uint16_t>(random());
      } else if (kind == "wrapping ramp") {
        sample = static_cast<uint16_t>(60000 + 4099 * x + 257 * y);
      } else if (kind == "extremes") {
        sample = ((x + y) % 2 || random() % 3 == 0) ? 65535 : 0;
      } else {  // "around 32768": the sign boundary of the signed samples
        sample = static_cast<uint16_t>(32768 + static_cast<int>(random() % 9) - 4);
      }
    }
  }
  return frame;
}

TEST(DecoderRoundTrip, SizesGridsModelsCodersAndContents) {
  struct Size {
    int32_t width;
    int32_t height;
  };
  struct Grid {
    int32_t h_slices;
    int32_t v_slices;
  };
  const Size sizes[] = {{1, 1}, {2, 2}, {3, 5}, {7, 3}, {17, 13}, {64, 1}, {1, 64}, {257, 3}, {31, 40}};
  const Grid grids[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 4}, {0, 0}};  // {0, 0}: one slice per sample
  const char* kinds[] = {"zeros", "noise", "wrapping ramp", "extremes", "around 32768"};
  int round_trips = 0;
  for (const Size& size : sizes) {
    for (Grid grid : grids) {
      if (grid.h_slices == 0) grid = {size.width, size.height};
      if (grid.h_slices > size.width || grid.v_slices > size.height) continue;
      for (int32_t context_model : {0, 1}) {
        for (int32_t coder_type : {1, 2}) {
          Encoder encoder(Config{size.width, size.height, grid.h_slices, grid.v_slices, context_model, coder_type});
          Decoder decoder = decoder_for(encoder);
          for (const char* kind : kinds) {
            const Frame frame = make_frame(kind, size.width, size.height);
            Bytes coded;
            encoder.encode_frame(frame.data(), coded);
            Frame decoded(frame.size(), 0x5A5A);
            decoder.decode_frame(coded.data(), coded.size(), decoded.data());
            ASSERT_EQ(decoded, frame) << kind << ", " << size.width << " x " << size.height << ", slices "
                                      << grid.h_slices << " x " << grid.v_slices << ", context_model "
                                      << context_model << ", coder_type " << coder_type;
            ++round_trips;
          }
        }
      }
    }
  }
  EXPECT_GT(round_trips, 800);
}

TEST(DecoderRoundTrip, OneDecoderManyFrames) {
  Encoder encoder(Config{45, 38, 3, 2, 1, 2});
  Decoder decoder = decoder_for(encoder);
  Bytes coded;
  Frame decoded(45 * 38);
  for (const char* kind : {"noise", "zeros", "extremes", "noise"}) {
    const Frame frame = make_frame(kind, 45, 38);
    coded.clear();
    encoder.encode_frame(frame.data(), coded);
    decoder.decode_frame(coded.data(), coded.size(), decoded.data());
    EXPECT_EQ(decoded, frame) << kind;
  }
}

TEST(DecoderRecord, RebuildsWhatTheEncoderUses) {
  for (int32_t coder_type : {1, 2}) {
    const Encoder encoder(Config{100, 60, 5, 3, 0, coder_type});
    const Decoder decoder = decoder_for(encoder);
    EXPECT_EQ(decoder.width(), 100);
    EXPECT_EQ(decoder.height(), 60);
    EXPECT_EQ(decoder.num_h_slices(), 5);
    EXPECT_EQ(decoder.num_v_slices(), 3);
    EXPECT_EQ(decoder.coder_type(), coder_type);
    EXPECT_EQ(decoder.quant_table_set_count(), 2);
    EXPECT_EQ(0, std::memcmp(decoder.state_transition(), encoder.state_transition(), 256));
    for (int set = 0; set < 2; ++set) {
      EXPECT_EQ(decoder.contexts(set), encoder.contexts(set));
      for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(0, std::memcmp(decoder.quant_table(set, t), encoder.quant_table(set, t), 256 * sizeof(int16_t)))
            << "set " << set << " table " << t;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Configuration records the decoder must refuse. RecordFields writes a record
// field by field; its defaults give the encoder's record.

const std::vector<int> kNineLevelRuns = {4, 7, 13, 28, 71};  // run lengths - 1
const std::vector<int> kFiveLevelRuns = {10, 38, 77};
const std::vector<int> kZeroRuns = {127};

struct RecordFields {
  uint32_t version = 3;
  uint32_t micro_version = 4;
  uint32_t coder_type = 1;
  int first_delta_offset = 0;  // added to the first state transition difference
  uint32_t colorspace = 0;
  uint32_t bits = 16;
  bool chroma_planes = false;
  uint32_t log2_h_chroma = 0;
  uint32_t log2_v_chroma = 0;
  bool extra_plane = false;
  uint32_t h_slices_minus1 = 0;
  uint32_t v_slices_minus1 = 0;
  std::vector<std::vector<std::vector<int>>> sets = {
      {kNineLevelRuns, kNineLevelRuns, kNineLevelRuns, kZeroRuns, kZeroRuns},
      {kNineLevelRuns, kNineLevelRuns, kFiveLevelRuns, kFiveLevelRuns, kFiveLevelRuns}};
  bool states_coded = false;
  uint32_t ec = 1;
  uint32_t intra = 1;

  Bytes write() const {
    Bytes record;
    RangeEncoder coder(record);
    uint8_t state[32];
    std::memset(state, 128, sizeof state);
    coder.put_symbol(state, static_cast<int>(version), false);
    coder.put_symbol(state, static_cast<int>(micro_version), false);
    coder.put_symbol(state, static_cast<int>(coder_type), false);
    if (coder_type == 2) {
      for (int i = 1; i < 256; ++i) {
        const int delta = kest::ffv1::custom_state_transition()[i] - kest::ffv1::default_state_transition()[i];
        coder.put_symbol(state, delta + (i == 1 ? first_delta_offset : 0), true);
      }
    }
    coder.put_symbol(state, static_cast<int>(colorspace), false);
    coder.put_symbol(state, static_cast<int>(bits), false);
    coder.put_bit(state[0], chroma_planes);
    coder.put_symbol(state, static_cast<int>(log2_h_chroma), false);
    coder.put_symbol(state, static_cast<int>(log2_v_chroma), false);
    coder.put_bit(state[0], extra_plane);
    coder.put_symbol(state, static_cast<int>(h_slices_minus1), false);
    coder.put_symbol(state, static_cast<int>(v_slices_minus1), false);
    coder.put_symbol(state, static_cast<int>(sets.size()), false);
    for (const auto& set : sets) {
      for (const auto& runs : set) {
        uint8_t table_state[32];
        std::memset(table_state, 128, sizeof table_state);
        for (int run : runs) coder.put_symbol(table_state, run, false);
      }
    }
    for (size_t i = 0; i < sets.size(); ++i) coder.put_bit(state[0], states_coded);
    coder.put_symbol(state, static_cast<int>(ec), false);
    coder.put_symbol(state, static_cast<int>(intra), false);
    coder.finish();
    const uint32_t crc = kest::ffv1::crc32_ieee(record.data(), record.size());
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(crc >> shift));
    return record;
  }
};

TEST(DecoderRecord, TestWriterMatchesTheEncoder) {
  RecordFields fields;
  EXPECT_EQ(fields.write(), Encoder(Config{8, 8, 1, 1, 0, 1}).extradata());
  fields.coder_type = 2;
  fields.h_slices_minus1 = 1;
  fields.v_slices_minus1 = 2;
  EXPECT_EQ(fields.write(), Encoder(Config{8, 8, 2, 3, 1, 2}).extradata());
}

TEST(DecoderRecord, RefusesWhatThisSystemDoesNotWrite) {
  struct Case {
    std::function<void(RecordFields&)> change;
    const char* message;
  };
  const std::vector<int> single_runs(128, 0);  // 128 levels: 255 contexts' worth per table
  const Case cases[] = {
      {[](RecordFields& f) { f.version = 2; }, "FFV1: version 2 is not supported (only version 3)"},
      {[](RecordFields& f) { f.version = 4; }, "FFV1: version 4 is not supported (only version 3)"},
      {[](RecordFields& f) { f.micro_version = 3; }, "FFV1: micro_version 3 of version 3 is not supported (only 4)"},
      {[](RecordFields& f) { f.coder_type = 0; }, "FFV1: coder_type 0 is not supported (only range coding, 1 or 2)"},
      {[](RecordFields& f) { f.coder_type = 3; }, "FFV1: coder_type 3 is not supported (only range coding, 1 or 2)"},
      {[](RecordFields& f) { f.coder_type = 2, f.first_delta_offset = -11; },
       "FFV1: state transition table entry 1 out of range"},
      {[](RecordFields& f) { f.colorspace = 1; }, "FFV1: colorspace_type 1 is not supported (only YCbCr)"},
      {[](RecordFields& f) { f.bits = 8; }, "FFV1: bits_per_raw_sample 8 is not supported (only 16)"},
      {[](RecordFields& f) { f.chroma_planes = true; }, "FFV1: chroma planes are not supported"},
      {[](RecordFields& f) { f.log2_v_chroma = 1; }, "FFV1: chroma subsampling is not supported"},
      {[](RecordFields& f) { f.extra_plane = true; }, "FFV1: extra (transparency) plane is not supported"},
      {[](RecordFields& f) { f.h_slices_minus1 = 8; }, "FFV1: slice grid 9 x 1 does not fit a 8 x 6 frame"},
      {[](RecordFields& f) { f.v_slices_minus1 = 6; }, "FFV1: slice grid 1 x 7 does not fit a 8 x 6 frame"},
      {[](RecordFields& f) { f.sets.clear(); }, "FFV1: quant_table_set_count 0 is not supported (1 to 8)"},
      {[](RecordFields& f) { f.sets.resize(9, f.sets[0]); }, "FFV1: quant_table_set_count 9 is not supported (1 to 8)"},
      {[](RecordFields& f) { f.sets[1][3] = {100, 27}; }, "FFV1: quantisation table runs exceed 128 entries"},
      {[&](RecordFields& f) { f.sets[0] = {single_runs, single_runs, single_runs, kZeroRuns, kZeroRuns}; },
       "FFV1: context_count > 32768"},
      {[](RecordFields& f) { f.states_coded = true; }, "FFV1: coded initial context states are not supported"},
      {[](RecordFields& f) { f.ec = 0; }, "FFV1: ec 0 is not supported (only 1, slices with CRC)"},
      {[](RecordFields& f) { f.intra = 2; }, "FFV1: intra 2 is not supported (0 or 1)"},
  };
  for (const Case& c : cases) {
    RecordFields fields;
    c.change(fields);
    const Bytes record = fields.write();
    expect_failure([&] { Decoder(record.data(), record.size(), 8, 6); }, c.message);
  }
}

TEST(DecoderRecord, AcceptsOtherTablesItCanRebuild) {
  // One set of two-level tables: 3 x 3 x 3 x 1 x 1 contexts, (27 + 1) / 2.
  RecordFields fields;
  fields.sets = {{{63, 63}, {0, 126}, {126, 0}, kZeroRuns, kZeroRuns}};
  const Bytes record = fields.write();
  const Decoder decoder(record.data(), record.size(), 8, 6);
  EXPECT_EQ(decoder.quant_table_set_count(), 1);
  EXPECT_EQ(decoder.contexts(0), 14);
  EXPECT_EQ(decoder.quant_table(0, 1)[0], 0);
  EXPECT_EQ(decoder.quant_table(0, 1)[1], 3);
  EXPECT_EQ(decoder.quant_table(0, 1)[255], -3);
  EXPECT_EQ(decoder.quant_table(0, 2)[127], 9);
  EXPECT_EQ(decoder.quant_table(0, 2)[126], 0);
  EXPECT_EQ(decoder.quant_table(0, 2)[128], -9);
}

TEST(DecoderRecord, RefusesDamagedRecordsAndBadFrameSizes) {
  const Bytes record = Encoder(Config{8, 8, 2, 2, 0, 2}).extradata();
  for (size_t i = 0; i < record.size(); i += 13) {
    Bytes damaged = record;
    damaged[i] ^= 0x10;
    expect_failure([&] { Decoder(damaged.data(), damaged.size(), 8, 8); },
                   "FFV1: configuration record is damaged: CRC mismatch");
  }
  expect_failure([&] { Decoder(record.data(), record.size() - 1, 8, 8); },
                 "FFV1: configuration record is damaged: CRC mismatch");
  expect_failure([&] { Decoder(record.data(), 4, 8, 8); }, "FFV1: configuration record too short (4 bytes)");
  EXPECT_THROW(Decoder(record.data(), record.size(), 0, 8), std::invalid_argument);
  EXPECT_THROW(Decoder(record.data(), record.size(), 8, -1), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Damaged frames

TEST(DecoderFrame, NamesTheSliceWithAFlippedByte) {
  const int32_t width = 20, height = 12;
  Encoder encoder(Config{width, height, 2, 2, 1, 2});
  Decoder decoder = decoder_for(encoder);
  const Frame frame = make_frame("noise", width, height);
  Bytes coded;
  encoder.encode_frame(frame.data(), coded);
  Frame decoded(frame.size());

  // Where each slice begins (and, last, where the frame ends).
  std::vector<size_t> starts;
  Bytes sliced;
  for (int32_t i = 0; i < 4; ++i) {
    starts.push_back(sliced.size());
    encoder.encode_slice(frame.data(), i % 2, i / 2, i == 0, sliced);
  }
  starts.push_back(sliced.size());
  ASSERT_EQ(sliced, coded);

  Bytes damaged = coded;
  damaged[(starts[2] + starts[3]) / 2] ^= 0x01;
  expect_failure([&] { decoder.decode_frame(damaged.data(), damaged.size(), decoded.data()); },
                 "FFV1: slice 2 (column 0, row 1) is damaged: CRC mismatch");

  // A flipped byte anywhere, footers included, is blamed on its slice.
  for (size_t i = 0; i < coded.size(); ++i) {
    damaged = coded;
    damaged[i] ^= 0x80;
    try {
      decoder.decode_frame(damaged.data(), damaged.size(), decoded.data());
      ADD_FAILURE() << "flipped byte " << i << " went unnoticed";
    } catch (const std::runtime_error& e) {
      size_t slice = 0;
      while (starts[slice + 1] <= i) ++slice;
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("FFV1: slice " + std::to_string(slice) + " ", 0), 0u) << i << ": " << message;
    }
  }
}

TEST(DecoderFrame, RefusesTruncatedAndPaddedFramesAndBadFooters) {
  Encoder encoder(Config{6, 4, 2, 2, 0, 1});
  Decoder decoder = decoder_for(encoder);
  const Frame frame = make_frame("noise", 6, 4);
  Bytes coded;
  encoder.encode_frame(frame.data(), coded);
  Frame decoded(frame.size());
  auto decode = [&](const Bytes& bytes) { decoder.decode_frame(bytes.data(), bytes.size(), decoded.data()); };

  try {
    decode(Bytes(coded.begin(), coded.end() - 1));
    ADD_FAILURE() << "a truncated frame was decoded";
  } catch (const std::runtime_error& e) {
    // The last footer is read one byte early: whatever its fields say, the
    // last slice is blamed.
    EXPECT_EQ(std::string(e.what()).rfind("FFV1: slice 3 (column 1, row 1) is damaged: ", 0), 0u) << e.what();
  }
  expect_failure([&] { decode(Bytes{}); }, "FFV1: slice 3 (column 1, row 1) is damaged: missing or truncated");
  Bytes padded(2 + coded.size(), 0x00);
  std::copy(coded.begin(), coded.end(), padded.begin() + 2);
  expect_failure([&] { decode(padded); },
                 "FFV1: frame holds 2 bytes before its first slice (more slices than the 2 x 2 grid?)");
  Bytes doubled = coded;
  doubled.insert(doubled.end(), coded.begin(), coded.end());
  expect_failure([&] { decode(doubled); },
                 "FFV1: frame holds " + std::to_string(coded.size()) +
                     " bytes before its first slice (more slices than the 2 x 2 grid?)");

  Bytes oversized = coded;
  oversized[oversized.size() - 8] = 0xFF;  // size field of the last slice
  expect_failure([&] { decode(oversized); }, "FFV1: slice 3 (column 1, row 1) is damaged: size field out of bounds");

  // An error status with a CRC that matches it.
  Bytes flagged = coded;
  const size_t footer = flagged.size() - 8;
  const uint64_t last_size = uint64_t{flagged[footer]} << 16 | uint64_t{flagged[footer + 1]} << 8 | flagged[footer + 2];
  flagged[footer + 3] = 1;
  const size_t last_start = footer - last_size;
  const uint32_t crc = kest::ffv1::crc32_ieee(flagged.data() + last_start, last_size + 4);
  for (int k = 0; k < 4; ++k) flagged[footer + 4 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
  expect_failure([&] { decode(flagged); }, "FFV1: slice 3 (column 1, row 1) is damaged: error status set");

  decode(coded);
  EXPECT_EQ(decoded, frame);
}

// A one-slice 1 x 1 frame written field by field; its defaults give the
// encoder's coding of the sample.
struct SliceFields {
  bool keyframe = true;
  uint32_t slice_x = 0, slice_y = 0, width_minus1 = 0, height_minus1 = 0;
  uint32_t quant_set = 0, chroma_quant_set = 0;
  uint32_t picture_structure = 3, sar_num = 0, sar_den = 1;
  bool terminating_bit = false;

  Bytes write(uint16_t sample) const {
    Bytes out;
    RangeEncoder coder(out);
    uint8_t keyframe_state = 128;
    coder.put_bit(keyframe_state, keyframe);
    uint8_t header[32];
    std::memset(header, 128, sizeof header);
    for (uint32_t field : {slice_x, slice_y, width_minus1, height_minus1, quant_set, chroma_quant_set,
                           picture_structure, sar_num, sar_den}) {
      coder.put_symbol(header, static_cast<int>(field), false);
    }
    uint8_t context_zero[32];  // all neighbours are 0: context 0, prediction 0
    std::memset(context_zero, 128, sizeof context_zero);
    coder.put_symbol(context_zero, static_cast<int16_t>(sample), true);
    uint8_t terminating_state = 129;
    coder.put_bit(terminating_state, terminating_bit);
    coder.finish();
    kest::ffv1::append_slice_footer(out, 0);
    return out;
  }
};

TEST(DecoderFrame, ChecksKeyframeBitHeaderAndTerminatingBit) {
  Encoder encoder(Config{1, 1, 1, 1, 0, 1});
  Decoder decoder = decoder_for(encoder);
  const uint16_t sample = 40000;
  Bytes coded;
  encoder.encode_frame(&sample, coded);
  ASSERT_EQ(SliceFields().write(sample), coded);

  struct Case {
    std::function<void(SliceFields&)> change;
    const char* message;  // nullptr: decodes
  };
  const Case cases[] = {
      {[](SliceFields& f) { f.keyframe = false; }, "FFV1: frame is not a keyframe"},
      {[](SliceFields& f) { f.slice_x = 1; },
       "FFV1: slice 0 (column 0, row 0) is damaged: header places it at column 1, row 0, size 1 x 1"},
      {[](SliceFields& f) { f.height_minus1 = 1; },
       "FFV1: slice 0 (column 0, row 0) is damaged: header places it at column 0, row 0, size 1 x 2"},
      {[](SliceFields& f) { f.quant_set = 2; },
       "FFV1: slice 0 (column 0, row 0) is damaged: quant_table_set_index out of range"},
      {[](SliceFields& f) { f.chroma_quant_set = 7; },
       "FFV1: slice 0 (column 0, row 0) is damaged: quant_table_set_index out of range"},
      {[](SliceFields& f) { f.terminating_bit = true; },
       "FFV1: slice 0 (column 0, row 0) is damaged: terminating bit is not 0"},
      {[](SliceFields& f) { f.picture_structure = 1, f.sar_num = 4, f.sar_den = 3; }, nullptr},
      {[](SliceFields& f) { f.quant_set = 1, f.chroma_quant_set = 1; }, nullptr},
  };
  for (const Case& c : cases) {
    SliceFields fields;
    c.change(fields);
    const Bytes slice = fields.write(sample);
    uint16_t decoded = 0;
    if (c.message) {
      expect_failure([&] { decoder.decode_frame(slice.data(), slice.size(), &decoded); }, c.message);
    } else {
      decoder.decode_frame(slice.data(), slice.size(), &decoded);
      EXPECT_EQ(decoded, sample);
    }
  }
}

// A 1 x 1 frame of one slice, coded with the default transition table, whose
// sample is coded on `context`: the states of context 0, which a stream with
// intra 0 carries from frame to frame and a keyframe starts afresh.
Bytes carried_frame(bool keyframe, uint16_t sample, uint8_t context[32]) {
  Bytes out;
  RangeEncoder coder(out);
  uint8_t keyframe_state = 128;
  coder.put_bit(keyframe_state, keyframe);
  uint8_t header[32];
  std::memset(header, 128, sizeof header);
  for (int field : {0, 0, 0, 0, 0, 0, 3, 0, 1}) coder.put_symbol(header, field, false);
  if (keyframe) std::memset(context, 128, 32);
  coder.put_symbol(context, static_cast<int16_t>(sample), true);
  uint8_t terminating_state = 129;
  coder.put_bit(terminating_state, false);
  coder.finish();
  kest::ffv1::append_slice_footer(out, 0);
  return out;
}

TEST(DecoderFrame, FramesThatAreNoKeyframesGoOnFromTheFrameBefore) {
  RecordFields fields;
  fields.intra = 0;
  const Bytes record = fields.write();
  const uint16_t samples[] = {40000, 40001, 39000, 12, 13};
  const bool keyframes[] = {true, false, false, true, false};
  uint8_t context[32];
  std::vector<Bytes> frames;
  for (int k = 0; k < 5; ++k) frames.push_back(carried_frame(keyframes[k], samples[k], context));

  Decoder decoder(record.data(), record.size(), 1, 1);
  EXPECT_EQ(decoder.intra(), 0);
  uint16_t decoded = 0;
  for (int k = 0; k < 5; ++k) {
    decoder.decode_frame(frames[k].data(), frames[k].size(), &decoded);
    EXPECT_EQ(decoded, samples[k]) << k;
    EXPECT_EQ(decoder.last_frame_keyframe(), keyframes[k]) << k;
  }

  // Without the frame before, or after a frame that failed, there are no
  // states to go on from.
  Decoder fresh(record.data(), record.size(), 1, 1);
  const std::string no_states = "FFV1: frame is not a keyframe and the frame before it was not decoded";
  expect_failure([&] { fresh.decode_frame(frames[1].data(), frames[1].size(), &decoded); }, no_states);
  fresh.decode_frame(frames[0].data(), frames[0].size(), &decoded);
  Bytes damaged = frames[1];
  damaged.back() ^= 1;
  expect_failure([&] { fresh.decode_frame(damaged.data(), damaged.size(), &decoded); },
                 "FFV1: slice 0 (column 0, row 0) is damaged: CRC mismatch");
  expect_failure([&] { fresh.decode_frame(frames[2].data(), frames[2].size(), &decoded); }, no_states);
  fresh.decode_frame(frames[3].data(), frames[3].size(), &decoded);
  EXPECT_EQ(decoded, samples[3]);
  fresh.decode_frame(frames[4].data(), frames[4].size(), &decoded);
  EXPECT_EQ(decoded, samples[4]);
}

// Slices whose coded bytes are replaced, after the first few that carry the
// keyframe bit and the header, by random bytes behind valid footers: they
// pass every CRC check, so the decoder decodes samples from garbage. It must
// end in a decoded frame or a runtime_error, never read or write out of
// bounds.
TEST(DecoderFrame, SurvivesRandomSlicesWithValidFooters) {
  const int32_t width = 9, height = 7;
  const Frame frame = make_frame("noise", width, height);
  for (int32_t coder_type : {1, 2}) {
    Encoder encoder(Config{width, height, 2, 2, 1, coder_type});
    Decoder decoder = decoder_for(encoder);
    std::vector<Bytes> slices(4);
    for (int32_t i = 0; i < 4; ++i) encoder.encode_slice(frame.data(), i % 2, i / 2, i == 0, slices[i]);
    std::mt19937 random(static_cast<uint32_t>(coder_type));
    Frame decoded(frame.size());
    int decoded_frames = 0, refused_frames = 0;
    for (int trial = 0; trial < 500; ++trial) {
      Bytes coded;
      for (const Bytes& slice : slices) {
        const size_t start = coded.size();
        const size_t kept = 3 + random() % 3;
        coded.insert(coded.end(), slice.begin(), slice.begin() + kept);
        const size_t length = slice.size() - 8 - kept + random() % 9;
        for (size_t i = 0; i < length; ++i) coded.push_back(static_cast<uint8_t>(random()));
        kest::ffv1::append_slice_footer(coded, start);
      }
      try {
        decoder.decode_frame(coded.data(), coded.size(), decoded.data());
        ++decoded_frames;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("FFV1: ", 0), 0u) << e.what();
        ++refused_frames;
      }
    }
    // Some garbage gets through to the end: the sample path was exercised.
    EXPECT_GT(decoded_frames, 0);
    EXPECT_GT(refused_frames, 0);
  }
}

}  // namespace
