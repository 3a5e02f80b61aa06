#include "ffv1/decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "ffv1/crc32.h"
#include "ffv1/encoder.h"
#include "ffv1/model.h"
#include "ffv1/range_coder.h"
#include "ffv1/slices.h"
#include "mkv/reader.h"
#include "mkv/writer.h"
#include "ffv1_streams.h"
#include "test_support.h"

namespace {

using kest::ffv1::Config;
using kest::ffv1::Decoder;
using kest::ffv1::Encoder;
using kest::ffv1::RangeEncoder;
using kest::test::carried_slice;
using kest::test::encoder_set;
using kest::test::RecordFields;
using kest::test::SliceFields;
using Bytes = std::vector<uint8_t>;
using Frame = std::vector<uint16_t>;

Decoder decoder_for(const Encoder& encoder) {
  const Bytes record = encoder.extradata();
  return Decoder(record.data(), record.size(), encoder.configuration().width, encoder.configuration().height);
}

// Expects `action` to throw kest::Error of `kind` with exactly `message`.
void expect_failure(const std::function<void()>& action, kest::ErrorKind kind, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no failure; expected " << message;
  } catch (const kest::Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
    EXPECT_EQ(e.kind(), kind) << message;
  }
}

void expect_damaged(const std::function<void()>& action, const std::string& message) {
  expect_failure(action, kest::ErrorKind::damaged, message);
}

void expect_unsupported(const std::function<void()>& action, const std::string& message) {
  expect_failure(action, kest::ErrorKind::unsupported, message);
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
            ASSERT_TRUE(decoder.check_frame(coded.data(), coded.size()).empty());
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

  // Told after each slice which part it filled, a caller that copies just
  // those parts out gets the whole frame, each part once, already decoded.
  const Frame frame = make_frame("wrapping ramp", 45, 38);
  coded.clear();
  encoder.encode_frame(frame.data(), coded);
  Frame copied(frame.size(), 0);
  std::vector<int> copies(frame.size(), 0);
  decoder.decode_frame(coded.data(), coded.size(), decoded.data(), [&](const kest::ffv1::SliceRect& rect) {
    for (int64_t y = rect.y0; y < rect.y0 + rect.height; ++y) {
      for (int64_t x = rect.x0; x < rect.x0 + rect.width; ++x) {
        copied[static_cast<size_t>(y * 45 + x)] = decoded[static_cast<size_t>(y * 45 + x)];
        ++copies[static_cast<size_t>(y * 45 + x)];
      }
    }
  });
  EXPECT_EQ(copied, frame);
  EXPECT_EQ(copies, std::vector<int>(frame.size(), 1));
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

// Expects the record that `change` makes of the encoder's to be refused
// with an error of `kind` and exactly `message`.
void expect_record_refused(const std::function<void(RecordFields&)>& change, kest::ErrorKind kind,
                           const std::string& message) {
  RecordFields fields;
  change(fields);
  const Bytes record = fields.write();
  expect_failure([&] { Decoder(record.data(), record.size(), 8, 6); }, kind, message);
}

TEST(DecoderRecord, TestWriterMatchesTheEncoder) {
  RecordFields fields;
  EXPECT_EQ(fields.write(), Encoder(Config{8, 8, 1, 1, 0, 1}).extradata());
  fields.coder_type = 2;
  fields.h_slices_minus1 = 1;
  fields.v_slices_minus1 = 2;
  EXPECT_EQ(fields.write(), Encoder(Config{8, 8, 2, 3, 1, 2}).extradata());
}

// An intact record of a stream that KEST does not decode says what the
// stream is, all of it, and what KEST reads.
TEST(DecoderRecord, SaysWhatAnUnsupportedStreamIs) {
  struct Case {
    std::function<void(RecordFields&)> change;
    const char* stream;
  };
  const Case cases[] = {
      {[](RecordFields& f) { f.version = 2; }, "FFV1 version 2"},
      {[](RecordFields& f) { f.version = 4; }, "FFV1 version 4"},
      {[](RecordFields& f) { f.micro_version = 3; }, "FFV1 version 3.3"},
      {[](RecordFields& f) { f.bits = 12; }, "FFV1 with 12-bit samples"},
      {[](RecordFields& f) { f.bits = 0; }, "FFV1 with 8-bit samples"},
      {[](RecordFields& f) { f.colorspace = 1, f.chroma_planes = true; }, "FFV1 with RGB colour"},
      {[](RecordFields& f) { f.colorspace = 2; }, "FFV1 with colorspace_type 2"},
      {[](RecordFields& f) { f.chroma_planes = true; }, "FFV1 with YCbCr 4:4:4 colour"},
      {[](RecordFields& f) { f.chroma_planes = true, f.log2_h_chroma = 3; },
       "FFV1 with YCbCr 2^3 x 2^0 subsampled colour"},
      {[](RecordFields& f) { f.extra_plane = true; }, "FFV1 with transparency"},
      {[](RecordFields& f) { f.coder_type = 3; }, "FFV1 with coder_type 3"},
      {[](RecordFields& f) { f.ec = 0; }, "FFV1 with slices without CRCs"},
      {[](RecordFields& f) { f.ec = 2, f.intra = 2; }, "FFV1 with ec 2 and intra 2"},
      // What ffmpeg writes for yuv420p at level 3.
      {[](RecordFields& f) {
         f.coder_type = 0, f.bits = 8, f.chroma_planes = true, f.log2_h_chroma = 1, f.log2_v_chroma = 1;
       },
       "FFV1 with 8-bit samples and YCbCr 4:2:0 colour"},
      {[](RecordFields& f) { f.bits = 10, f.extra_plane = true, f.coder_type = 3; },
       "FFV1 with 10-bit samples, transparency and coder_type 3"},
  };
  for (const Case& c : cases) {
    expect_record_refused(c.change, kest::ErrorKind::unsupported,
                          std::string(c.stream) + " is not supported; KEST reads FFV1 version 3, 16-bit gray");
  }
  // Versions 0 and 1 have no record.
  expect_unsupported([] { Decoder(nullptr, 0, 8, 6); },
                     "FFV1 without a configuration record (version 0 or 1) is not supported; KEST reads FFV1 "
                     "version 3, 16-bit gray");
}

TEST(DecoderRecord, RefusesDamagedRecordsAndBadFrameSizes) {
  struct Case {
    std::function<void(RecordFields&)> change;
    const char* message;
  };
  const Case cases[] = {
      {[](RecordFields& f) { f.coder_type = 2, f.first_delta_offset = -11; },
       "FFV1: configuration record is damaged: state transition table entry 1 out of range"},
      {[](RecordFields& f) { f.h_slices_minus1 = 8; }, "FFV1: slice grid 9 x 1 does not fit a 8 x 6 frame"},
      {[](RecordFields& f) { f.v_slices_minus1 = 6; }, "FFV1: slice grid 1 x 7 does not fit a 8 x 6 frame"},
      {[](RecordFields& f) { f.sets.clear(); },
       "FFV1: configuration record is damaged: quant_table_set_count 0 out of range (1 to 8)"},
      {[](RecordFields& f) { f.sets.resize(9, f.sets[0]); },
       "FFV1: configuration record is damaged: quant_table_set_count 9 out of range (1 to 8)"},
      {[](RecordFields& f) { f.sets[1][3] = {101, 28}; },
       "FFV1: configuration record is damaged: quantisation table runs exceed 128 entries"},
      // 128 levels a table: 255 x 255 x 255 contexts' worth.
      {[](RecordFields& f) {
         const std::vector<int> single_runs(128, 1);
         f.sets[0] = {single_runs, single_runs, single_runs, {128}, {128}};
       },
       "FFV1: configuration record is damaged: a quantisation set has more than 32768 contexts"},
      // Initial states of 0, which no decision can be coded on: the first
      // state of set 1, and one reached by a difference past 255.
      {[](RecordFields& f) { f.initial_states = {{}, std::vector<uint8_t>(5063 * 32, 0)}; },
       "FFV1: configuration record is damaged: initial state 0 of context 0 of quantisation set 1 is 0"},
      {[](RecordFields& f) {
         f.initial_states = {std::vector<uint8_t>(365 * 32, 200)};
         f.state_delta_offset = 56;
       },
       "FFV1: configuration record is damaged: initial state 0 of context 0 of quantisation set 0 is 0"},
  };
  for (const Case& c : cases) expect_record_refused(c.change, kest::ErrorKind::damaged, c.message);

  const Bytes record = Encoder(Config{8, 8, 2, 2, 0, 2}).extradata();
  for (size_t i = 0; i < record.size(); i += 13) {
    Bytes damaged = record;
    damaged[i] ^= 0x10;
    expect_damaged([&] { Decoder(damaged.data(), damaged.size(), 8, 8); },
                   "FFV1: configuration record is damaged: CRC mismatch");
  }
  expect_damaged([&] { Decoder(record.data(), record.size() - 1, 8, 8); },
                 "FFV1: configuration record is damaged: CRC mismatch");
  expect_damaged([&] { Decoder(record.data(), 4, 8, 8); }, "FFV1: configuration record too short (4 bytes)");
  EXPECT_THROW(Decoder(record.data(), record.size(), 0, 8), std::invalid_argument);
  EXPECT_THROW(Decoder(record.data(), record.size(), 8, -1), std::invalid_argument);
}

TEST(DecoderRecord, AcceptsWhatItCanDecode) {
  // One set of two-level tables: 3 x 3 x 3 x 1 x 1 contexts, (27 + 1) / 2.
  RecordFields fields;
  fields.sets = {{{64, 64}, {1, 127}, {127, 1}, {128}, {128}}};
  Bytes record = fields.write();
  const Decoder decoder(record.data(), record.size(), 8, 6);
  EXPECT_EQ(decoder.quant_table_set_count(), 1);
  EXPECT_EQ(decoder.contexts(0), 14);
  EXPECT_EQ(decoder.quant_table(0, 1)[0], 0);
  EXPECT_EQ(decoder.quant_table(0, 1)[1], 3);
  EXPECT_EQ(decoder.quant_table(0, 1)[255], -3);
  EXPECT_EQ(decoder.quant_table(0, 2)[127], 9);
  EXPECT_EQ(decoder.quant_table(0, 2)[126], 0);
  EXPECT_EQ(decoder.quant_table(0, 2)[128], -9);

  // Golomb-Rice coding, and initial states for one set of two: state k of
  // context j is 1 + (7j + 3k) mod 255, so differences of both signs.
  fields = RecordFields();
  fields.coder_type = 0;
  std::vector<uint8_t> states(5063 * 32);
  for (size_t i = 0; i < states.size(); ++i) states[i] = static_cast<uint8_t>(1 + (7 * (i / 32) + 3 * (i % 32)) % 255);
  fields.initial_states = {{}, states};
  record = fields.write();
  const Decoder with_states(record.data(), record.size(), 8, 6);
  EXPECT_EQ(with_states.coder_type(), 0);
  EXPECT_TRUE(with_states.initial_context_states(0).empty());
  EXPECT_EQ(with_states.initial_context_states(1), states);

  // Chroma subsampling means nothing without chroma planes.
  fields = RecordFields();
  fields.log2_h_chroma = 1;
  fields.log2_v_chroma = 2;
  record = fields.write();
  EXPECT_EQ(Decoder(record.data(), record.size(), 8, 6).num_h_slices(), 1);
}

// A keyframe of a stream of version 0 or 1, whose header holds the stream's
// parameters: the keyframe bit, then version, coder_type, colorspace_type,
// bits_per_raw_sample (version 1) and so on, on one context.
Bytes old_version_frame(bool keyframe, uint32_t version) {
  Bytes frame;
  RangeEncoder coder(frame);
  uint8_t keyframe_state = 128;
  coder.put_bit(keyframe_state, keyframe);
  uint8_t state[32];
  std::memset(state, 128, sizeof state);
  for (uint32_t field : {version, 1u, 0u, 16u}) coder.put_symbol(state, static_cast<int>(field), false);
  for (int i = 0; i < 40; ++i) coder.put_bit(state[5], i % 3 == 0);  // stands for the rest
  coder.finish();
  return frame;
}

TEST(DecoderRecord, TheFirstFrameNamesAVersionWithoutRecord) {
  const std::string tail = " is not supported; KEST reads FFV1 version 3, 16-bit gray";
  struct Case {
    Bytes frame;
    int32_t version;
    std::string message;
  };
  Bytes encoder_frame;
  const uint16_t sample = 7;
  Encoder(Config{1, 1, 1, 1, 0, 1}).encode_frame(&sample, encoder_frame);
  const Case cases[] = {
      {old_version_frame(true, 1), 1, "FFV1 version 1" + tail},
      {old_version_frame(true, 0), 0, "FFV1 version 0" + tail},
      {old_version_frame(true, 3), -1, "FFV1 without a configuration record (version 0 or 1)" + tail},
      {old_version_frame(false, 1), -1, "FFV1 without a configuration record (version 0 or 1)" + tail},
      // A frame of version 3 ends in slice footers, whatever its first bytes
      // read as.
      {encoder_frame, -1, "FFV1 without a configuration record (version 0 or 1)" + tail},
      {Bytes{}, -1, "FFV1 without a configuration record (version 0 or 1)" + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kest::ffv1::version_in_frame_header(c.frame.data(), c.frame.size()), c.version) << c.message;
    const kest::Error error = kest::ffv1::missing_record_error(c.frame.data(), c.frame.size());
    EXPECT_EQ(error.kind(), kest::ErrorKind::unsupported);
    EXPECT_EQ(std::string(error.what()), c.message);
  }
  EXPECT_EQ(std::string(kest::ffv1::missing_record_error(nullptr, 0).what()),
            "FFV1 without a configuration record (version 0 or 1)" + tail);
}

// ---------------------------------------------------------------------------
// Damaged frames

// A 2 x 2 slice frame, whole and as its slices.
struct SlicedFrame {
  Frame samples;
  std::vector<Bytes> slices;
  Bytes coded;

  SlicedFrame(Encoder& encoder, const Frame& frame) : samples(frame), slices(4) {
    encoder.encode_frame(frame.data(), coded);
    for (int32_t i = 0; i < 4; ++i) encoder.encode_slice(frame.data(), i % 2, i / 2, i == 0, slices[i]);
  }

  Bytes joined(std::initializer_list<int> order) const {
    Bytes out;
    for (int k : order) out.insert(out.end(), slices[k].begin(), slices[k].end());
    return out;
  }
};

// Whatever the damage, decode_frame fails on the first problem check_frame
// lists, and decodes exactly the frames check_frame passes.
TEST(DecoderFrame, DecodingAndCheckingNameTheSameProblem) {
  const int32_t width = 20, height = 12;
  Encoder encoder(Config{width, height, 2, 2, 1, 2});
  Decoder decoder = decoder_for(encoder);
  const SlicedFrame frame(encoder, make_frame("noise", width, height));
  ASSERT_EQ(frame.joined({0, 1, 2, 3}), frame.coded);
  Frame decoded(frame.samples.size());

  // Returns what check_frame finds in `bytes`, after checking that the
  // decoder agrees.
  const auto check_and_decode = [&](const Bytes& bytes, const std::string& label) {
    const std::vector<kest::ffv1::FrameProblem> problems = decoder.check_frame(bytes.data(), bytes.size());
    try {
      decoder.decode_frame(bytes.data(), bytes.size(), decoded.data());
      EXPECT_TRUE(problems.empty()) << label;
      EXPECT_EQ(decoded, frame.samples) << label;
    } catch (const kest::Error& e) {
      EXPECT_EQ(e.kind(), kest::ErrorKind::damaged) << label;
      EXPECT_FALSE(problems.empty()) << label << ": " << e.what();
      if (!problems.empty()) {
        EXPECT_EQ(e.what(), kest::ffv1::damage_message(problems.front(), 2, 2)) << label;
      }
    }
    return kest::ffv1::describe_problems(problems, 2, 2);
  };

  struct Case {
    const char* damage;
    Bytes bytes;
    const char* problems;  // what check_frame lists
  };
  Bytes status = frame.coded;
  status[frame.slices[0].size() + frame.slices[1].size() - 5] = 1;  // status byte of slice 1
  Bytes oversized = frame.coded;
  oversized[oversized.size() - 8] = 0xFF;  // size field of the last slice
  Bytes cut = frame.joined({0, 1, 2, 3});
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(frame.slices[0].size()) + 2);  // a byte of slice 1
  Bytes padded(2, 0x00);
  padded.insert(padded.end(), frame.coded.begin(), frame.coded.end());
  const Case cases[] = {
      {"intact", frame.coded, ""},
      {"status byte", status, "slice 1 (column 1, row 0): CRC mismatch"},
      {"size field", oversized, "slice 3 (column 1, row 1): size field out of bounds"},
      {"cut slice", cut, "slice 1 (column 1, row 0): CRC mismatch; the slices before it could not be checked"},
      {"truncated", Bytes(frame.coded.begin(), frame.coded.begin() + 5),
       "slice 3 (column 1, row 1): missing or truncated"},
      {"bytes before", padded, "2 bytes before the first slice"},
      {"slice twice", frame.joined({0, 1, 2, 3, 3}), "5 slices for the 4 cells of the 2 x 2 slice grid"},
      {"frame twice", frame.joined({0, 1, 2, 3, 0, 1, 2, 3}), "8 slices for the 4 cells of the 2 x 2 slice grid"},
      {"slice missing", frame.joined({0, 2, 3}), "no slice covers column 1, row 0 of the slice grid"},
      {"slice repeated", frame.joined({0, 1, 1, 3}),
       "slice 2 (column 0, row 1): header places it at column 1, row 0, size 1 x 1; no slice covers column 0, row "
       "1 of the slice grid"},
      // Slices stand anywhere, as long as the keyframe bit comes first.
      {"later slices swapped", frame.joined({0, 3, 1, 2}), ""},
      {"first slices swapped", frame.joined({1, 0, 2, 3}), nullptr},
  };
  for (const Case& c : cases) {
    const std::string problems = check_and_decode(c.bytes, c.damage);
    if (c.problems) {
      EXPECT_EQ(problems, c.problems) << c.damage;
    } else {
      EXPECT_NE(problems, "") << c.damage;
    }
  }

  // A flipped bit anywhere, footers included, is blamed on its slice.
  for (size_t i = 0; i < frame.coded.size(); ++i) {
    Bytes damaged = frame.coded;
    damaged[i] ^= static_cast<uint8_t>(1u << (i % 8));
    size_t slice = 0;
    for (size_t end = frame.slices[0].size(); end <= i; end += frame.slices[++slice].size()) {
    }
    const std::string problems = check_and_decode(damaged, "byte " + std::to_string(i));
    EXPECT_EQ(problems.rfind("slice " + std::to_string(slice) + " ", 0), 0u) << i << ": " << problems;
  }
}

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
      {[](SliceFields& f) { f.keyframe = false; },
       "FFV1: frame is damaged: not a keyframe, but the configuration record says every frame is one"},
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
      // The decoder reads one byte past the last decision, the byte the
      // encoder leaves out; a writer may keep it. More is left unused.
      {[](SliceFields& f) { f.trailing = {0x00}; }, nullptr},
      {[](SliceFields& f) { f.trailing = {0xFF}; }, nullptr},
      {[](SliceFields& f) { f.trailing = {0x00, 0x00}; },
       "FFV1: slice 0 (column 0, row 0) is damaged: 1 coded byte follows the terminating bit"},
      {[](SliceFields& f) { f.trailing = {0x12, 0x34, 0x56, 0x78}; },
       "FFV1: slice 0 (column 0, row 0) is damaged: 3 coded bytes follow the terminating bit"},
      {[](SliceFields& f) { f.picture_structure = 1, f.sar_num = 4, f.sar_den = 3; }, nullptr},
      {[](SliceFields& f) { f.quant_set = 1, f.chroma_quant_set = 1; }, nullptr},
  };
  for (const Case& c : cases) {
    SliceFields fields;
    c.change(fields);
    const Bytes slice = fields.write(sample);
    uint16_t decoded = 0;
    if (c.message) {
      expect_damaged([&] { decoder.decode_frame(slice.data(), slice.size(), &decoded); }, c.message);
    } else {
      decoder.decode_frame(slice.data(), slice.size(), &decoded);
      EXPECT_EQ(decoded, sample);
    }
  }
}

// A 1 x 1 frame of one slice (carried_slice).
Bytes carried_frame(bool keyframe, uint16_t sample, uint8_t context[32]) {
  return carried_slice(true, keyframe, 0, sample, context);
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
  expect_damaged([&] { fresh.decode_frame(frames[1].data(), frames[1].size(), &decoded); }, no_states);
  fresh.decode_frame(frames[0].data(), frames[0].size(), &decoded);
  Bytes damaged = frames[1];
  damaged.back() ^= 1;
  expect_damaged([&] { fresh.decode_frame(damaged.data(), damaged.size(), &decoded); },
                 "FFV1: slice 0 (column 0, row 0) is damaged: CRC mismatch");
  expect_damaged([&] { fresh.decode_frame(frames[2].data(), frames[2].size(), &decoded); }, no_states);
  fresh.decode_frame(frames[3].data(), frames[3].size(), &decoded);
  EXPECT_EQ(decoded, samples[3]);
  fresh.decode_frame(frames[4].data(), frames[4].size(), &decoded);
  EXPECT_EQ(decoded, samples[4]);

  // A caller that goes elsewhere than to the next frame drops the states.
  fresh.decode_frame(frames[0].data(), frames[0].size(), &decoded);
  fresh.forget_states();
  expect_damaged([&] { fresh.decode_frame(frames[1].data(), frames[1].size(), &decoded); }, no_states);

  // The keyframe bit, from a frame's first two bytes.
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(kest::ffv1::keyframe_bit(frames[k].data(), frames[k].size()), keyframes[k]) << k;
    EXPECT_EQ(kest::ffv1::keyframe_bit(frames[k].data(), 2), keyframes[k]) << k;
  }
  EXPECT_FALSE(kest::ffv1::keyframe_bit(nullptr, 0));
}

// Each slice goes on from the states of the slice at its place in the frame
// before, wherever the frames put it among their slices.
TEST(DecoderFrame, SlicesGoOnFromTheSliceAtTheirPlace) {
  RecordFields fields;
  fields.intra = 0;
  fields.h_slices_minus1 = 2;
  const Bytes record = fields.write();
  Decoder decoder(record.data(), record.size(), 3, 1);
  // Three one-sample slices a frame; the order in which each frame writes
  // them, and their samples by column.
  struct Frame3 {
    bool keyframe;
    int order[3];
    uint16_t samples[3];
  };
  const Frame3 frames[] = {{true, {0, 1, 2}, {40000, 3, 700}},
                           {false, {2, 0, 1}, {40001, 4, 701}},
                           {false, {1, 2, 0}, {39999, 2, 699}},
                           {false, {1, 2, 0}, {12, 65535, 0}},
                           {true, {2, 1, 0}, {5, 6, 7}},
                           {false, {0, 1, 2}, {5, 6, 8}}};
  uint8_t contexts[3][32];
  for (const Frame3& f : frames) {
    Bytes coded;
    for (int k = 0; k < 3; ++k) {
      const int column = f.order[k];
      const Bytes slice = carried_slice(k == 0, f.keyframe, static_cast<uint32_t>(column), f.samples[column],
                                        contexts[column]);
      coded.insert(coded.end(), slice.begin(), slice.end());
    }
    uint16_t decoded[3] = {};
    decoder.decode_frame(coded.data(), coded.size(), decoded);
    EXPECT_EQ(std::vector<uint16_t>(decoded, decoded + 3), std::vector<uint16_t>(f.samples, f.samples + 3))
        << "order " << f.order[0] << f.order[1] << f.order[2];
  }
}

// Slices may cover several cells of the grid. They are checked on the grid
// cut at their edges: each must lie inside it, over no cell a slice before
// it covers, and together they must cover every cell.
TEST(DecoderFrame, SlicesOverSeveralCellsTileTheGrid) {
  struct Rect {
    uint32_t x, y, across, down;
  };
  struct Case {
    std::vector<Rect> slices;
    const char* problems;
  };
  // On a 4 x 3 grid; slices are named as in a frame of one slice per cell,
  // counted back from the last cell.
  const Case cases[] = {
      {{{0, 0, 4, 3}}, ""},
      {{{0, 0, 2, 3}, {2, 0, 2, 3}}, ""},
      {{{0, 0, 4, 1}, {0, 1, 1, 2}, {1, 1, 3, 2}}, ""},
      {{{3, 2, 1, 1}, {0, 0, 3, 3}, {3, 0, 1, 2}}, ""},
      {{{0, 0, 2, 2}, {1, 1, 3, 2}, {2, 0, 2, 1}, {0, 2, 1, 1}},
       "slice 9 (column 1, row 2): header places it at column 1, row 1, size 3 x 2; no slice covers column 2, row 1 "
       "of the slice grid"},
      {{{0, 0, 4, 1}, {0, 2, 4, 1}}, "no slice covers column 0, row 1 of the slice grid"},
      {{{0, 0, 4, 1}, {0, 1, 1, 2}, {2, 1, 2, 2}}, "no slice covers column 1, row 1 of the slice grid"},
      {{{0, 0, 4, 3}, {1, 1, 1, 1}}, "slice 11 (column 3, row 2): header places it at column 1, row 1, size 1 x 1"},
      {{{0, 0, 4, 2}, {2, 2, 3, 1}}, "slice 11 (column 3, row 2): header places it at column 2, row 2, size 3 x 1; "
                                     "no slice covers column 0, row 2 of the slice grid"},
  };
  RecordFields fields;
  fields.h_slices_minus1 = 3;
  fields.v_slices_minus1 = 2;
  const Bytes record = fields.write();
  Decoder decoder(record.data(), record.size(), 8, 6);
  for (const Case& c : cases) {
    Bytes coded;
    std::string label;
    for (const Rect& rect : c.slices) {
      SliceFields slice;
      slice.first_slice = coded.empty();
      slice.slice_x = rect.x, slice.slice_y = rect.y;
      slice.width_minus1 = rect.across - 1, slice.height_minus1 = rect.down - 1;
      const Bytes bytes = slice.write(0);
      coded.insert(coded.end(), bytes.begin(), bytes.end());
      label += std::to_string(rect.x) + "," + std::to_string(rect.y) + " " + std::to_string(rect.across) + "x" +
               std::to_string(rect.down) + "; ";
    }
    EXPECT_EQ(kest::ffv1::describe_problems(decoder.check_frame(coded.data(), coded.size()), 4, 3), c.problems)
        << label;
  }
}

// What a frame may cost before it is decoded is bounded by its slices: a
// frame whose slices cut the grid into more than 64 blocks each is not
// checked (here a tiling of 661 slices, a staircase of columns below the
// diagonal and rows above it, into 331 x 331 blocks), and the states that
// the slices of a stream of intra 0 keep for the next frame may take at most
// 256 MiB (here 1100 slices of 32513 contexts).
TEST(DecoderFrame, WhatAFrameMayCostIsBounded) {
  const uint32_t side = 331;
  RecordFields fields;
  fields.h_slices_minus1 = side - 1;
  fields.v_slices_minus1 = side - 1;
  Bytes record = fields.write();
  Decoder staircase_decoder(record.data(), record.size(), side, side);
  Bytes staircase;
  for (uint32_t i = 0; i < side; ++i) {
    SliceFields column;  // cells (i, 0) to (i, i)
    column.first_slice = i == 0;
    column.slice_x = i, column.height_minus1 = i;
    Bytes bytes = column.write(0);
    staircase.insert(staircase.end(), bytes.begin(), bytes.end());
    if (i == 0) continue;
    SliceFields row;  // cells (0, i) to (i - 1, i)
    row.first_slice = false;
    row.slice_y = i, row.width_minus1 = i - 1;
    bytes = row.write(0);
    staircase.insert(staircase.end(), bytes.begin(), bytes.end());
  }
  const std::string scattered = "661 slices cut the slice grid into 109561 blocks, more than 107840 can be checked";
  EXPECT_EQ(kest::ffv1::describe_problems(staircase_decoder.check_frame(staircase.data(), staircase.size()), side,
                                          side),
            scattered);
  Frame decoded(size_t{side} * side);
  expect_damaged([&] { staircase_decoder.decode_frame(staircase.data(), staircase.size(), decoded.data()); },
                 "FFV1: frame is damaged: " + scattered);

  const uint32_t slices = 1100;
  fields = RecordFields();
  fields.intra = 0;
  fields.h_slices_minus1 = slices - 1;
  const std::vector<int> single_runs(128, 1);
  fields.sets = {{single_runs, single_runs, {128}, {128}, {128}}};
  record = fields.write();
  Decoder carrying_decoder(record.data(), record.size(), slices, 1);
  ASSERT_EQ(carrying_decoder.contexts(0), 32513);
  Bytes coded;
  for (uint32_t i = 0; i < slices; ++i) {
    uint8_t context[32];
    const Bytes bytes = carried_slice(i == 0, true, i, 0, context);
    coded.insert(coded.end(), bytes.begin(), bytes.end());
  }
  ASSERT_TRUE(carrying_decoder.check_frame(coded.data(), coded.size()).empty());
  expect_failure([&] { carrying_decoder.decode_frame(coded.data(), coded.size(), decoded.data()); },
                 kest::ErrorKind::memory,
                 "FFV1: a frame of 1100 slices that carry their context states to the next frame needs 1091 MiB "
                 "for them, more than the 256 MiB KEST sets aside");
}

// Slices whose coded bytes are replaced, after the first few that carry the
// keyframe bit and the header, by random bytes behind valid footers: they
// pass every CRC check, so the decoder decodes samples from garbage. It must
// end in a decoded frame or an error of kind damaged, never read or write
// out of bounds.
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
    int refused_frames = 0, samples_decoded = 0;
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
      const bool laid_out = decoder.check_frame(coded.data(), coded.size()).empty();
      try {
        decoder.decode_frame(coded.data(), coded.size(), decoded.data());
        EXPECT_TRUE(laid_out);
      } catch (const kest::Error& e) {
        EXPECT_EQ(e.kind(), kest::ErrorKind::damaged) << e.what();
        ++refused_frames;
      }
      samples_decoded += laid_out;
    }
    // Some garbage gets through to the samples: that path was exercised.
    EXPECT_GT(samples_decoded, 0);
    EXPECT_GT(refused_frames, 0);
  }
}

// How a child process that runs `action` ends, its address space allowed to
// grow by `megabytes` beyond what it starts with: "done", "refused: <the
// error>", or "failed: <what went wrong>" (an allocation beyond the limit).
std::string outcome_within_memory(const std::function<std::string()>& action, long megabytes) {
  int channel[2];
  if (pipe(channel) != 0) return "failed: no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (static_cast<rlim_t>(megabytes) << 20);
    const rlimit address_space{limit, limit};
    std::string result = pages > 0 && setrlimit(RLIMIT_AS, &address_space) == 0 ? "" : "failed: no limit set";
    if (result.empty()) {
      try {
        result = action();
      } catch (const kest::Error& e) {
        result = std::string("refused: ") + e.what();
      } catch (const std::exception& e) {
        result = std::string("failed: ") + e.what();
      }
    }
    const ssize_t written = write(channel[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  close(channel[1]);
  std::string result;
  char buffer[256];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: the child ended with status " + std::to_string(status);
  return result;
}

// A record may declare a slice grid as fine as its frame: 20000 x 20000
// cells of one sample. Reading such a file as kest_info and kest_verify do
// (the record, then every frame checked, the first frame's context model)
// must set aside what its frames' slices need, not what the cells of the
// grid would, whether the states of each slice are carried from frame to
// frame (intra 0) or not. The file holds a frame of one slice over one cell
// and a frame of one slice over the whole grid.
using DecoderFile = kest::test::TempDirTest;

TEST_F(DecoderFile, AFineGridCostsOnlyWhatItsFramesHold) {
  for (const int32_t side : {11000, 20000}) {
    for (const uint32_t intra : {0u, 1u}) {
      RecordFields fields;
      fields.h_slices_minus1 = static_cast<uint32_t>(side - 1);
      fields.v_slices_minus1 = static_cast<uint32_t>(side - 1);
      fields.intra = intra;
      SliceFields whole_grid;
      whole_grid.width_minus1 = fields.h_slices_minus1;
      whole_grid.height_minus1 = fields.v_slices_minus1;
      const std::string path = file("grid.mkv");
      {
        kest::mkv::TrackInfo track;
        track.width = side;
        track.height = side;
        track.fps = 25.0;
        track.codec_id = "V_MS/VFW/FOURCC";
        track.codec_private = kest::mkv::vfw_codec_private("FFV1", side, side, 24, fields.write());
        kest::mkv::Writer writer;
        writer.open(path, track);
        for (const Bytes& frame : {SliceFields().write(7), whole_grid.write(7)}) {
          writer.write_frame(frame.data(), frame.size(), true);
        }
        writer.close();
      }
      const std::string label = std::to_string(side) + " x " + std::to_string(side) + ", intra " + std::to_string(intra);

      const std::string outcome = outcome_within_memory(
          [&] {
            kest::mkv::FileReader reader(path);
            const kest::mkv::Archive archive = kest::mkv::read_archive(reader);
            const kest::mkv::VideoTrack& video = archive.video;
            Decoder decoder(video.ffv1_record.data(), video.ffv1_record.size(), video.width, video.height);
            std::string seen = std::to_string(decoder.num_h_slices()) + " x " + std::to_string(decoder.num_v_slices());
            for (const kest::mkv::BlockInfo& block : archive.frames) {
              const Bytes frame = reader.read_bytes(block.frame_position, block.frame_size, "a frame");
              const std::string problems = kest::ffv1::describe_problems(
                  decoder.check_frame(frame.data(), frame.size()), decoder.num_h_slices(), decoder.num_v_slices());
              seen += "; " + (problems.empty() ? "set " + std::to_string(decoder.frame_quant_set(frame.data(), frame.size()))
                                               : problems);
            }
            return seen;
          },
          64);
      EXPECT_EQ(outcome, std::to_string(side) + " x " + std::to_string(side) +
                             "; no slice covers column 1, row 0 of the slice grid; set 0")
          << label;
    }
  }
}

}  // namespace
