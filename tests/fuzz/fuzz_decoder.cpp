// Decoder on arbitrary configuration records and frames: whatever it is
// given, it either decodes or refuses with a kest::Error of kind damaged,
// unsupported or memory; it never crashes, hangs or reads outside what it
// was given.
// A frame's check and its decoding agree: a frame that check_frame() finds
// fault with is not decoded, and the decoding fails on the first problem the
// check lists.
//
// Input:
//
//     +-------+------------+------------+------------+--------+--------+
//     | flags | width - 1  | height - 1 | record     | record | frames |
//     | 1     | 1 (mod 64) | 1 (mod 64) | size, 2 BE |        |        |
//     +-------+------------+------------+------------+--------+--------+
//
// then up to four frames, each as its size (2 bytes, BE) and its bytes; a
// size beyond the input's end takes the rest. The frames are decoded one
// after another by the same decoder, whether the one before failed or not,
// since a stream of intra 0 carries context states from frame to frame.
//
// A record or slice with a wrong CRC is refused before anything else is
// read, so random bytes would hardly ever get further. Flag bit 0 makes the
// target write the right CRC at the end of the record, bit 1 into each
// slice footer that a frame's size fields lead to, the way the decoder
// finds them: from the end of the frame backwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "error.h"
#include "ffv1/crc32.h"
#include "ffv1/decoder.h"
#include "ffv1/slices.h"
#include "fuzz_input.h"

namespace {

void put_be32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void mend_record_crc(std::vector<uint8_t>& record) {
  if (record.size() < 5) return;
  put_be32(record.data() + record.size() - 4, kest::ffv1::crc32_ieee(record.data(), record.size() - 4));
}

void mend_slice_crcs(std::vector<uint8_t>& frame) {
  kest::ffv1::FrameSlices found;
  kest::ffv1::find_slices(frame.data(), frame.size(), 0, 0, found);
  for (const kest::ffv1::SliceSpan& slice : found.slices) {
    uint8_t* footer = frame.data() + slice.start + slice.size;
    put_be32(footer + 4, kest::ffv1::crc32_ieee(frame.data() + slice.start, slice.size + 4));
  }
}

[[noreturn]] void fault(const char* what, const char* detail) {
  std::fprintf(stderr, "fuzz_decoder: %s: %s\n", what, detail);
  std::abort();
}

void expect_refusal(const std::exception& e) {
  const kest::ErrorKind kind = kest::kind_of(e);
  // A frame of a stream of intra 0 whose slices would keep too many context
  // states for the next frame is refused for the memory it would take.
  if (kind != kest::ErrorKind::damaged && kind != kest::ErrorKind::unsupported &&
      kind != kest::ErrorKind::memory) {
    fault("refused with an error of another kind", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.byte();
  const int32_t width = 1 + in.byte() % 64;
  const int32_t height = 1 + in.byte() % 64;
  size_t record_size = static_cast<size_t>(in.big_endian(2));
  if (record_size > in.remaining()) record_size = in.remaining();
  // Exact copies in buffers of their own, so that a read past any one of
  // them is caught.
  std::vector<uint8_t> record(in.rest(), in.rest() + record_size);
  in.skip(record_size);
  if (flags & 1) mend_record_crc(record);
  std::vector<std::vector<uint8_t>> frames;
  while (frames.size() < 4 && in.remaining() > 0) {
    size_t frame_size = static_cast<size_t>(in.big_endian(2));
    if (frame_size > in.remaining()) frame_size = in.remaining();
    frames.emplace_back(in.rest(), in.rest() + frame_size);
    in.skip(frame_size);
    if (flags & 2) mend_slice_crcs(frames.back());
  }

  try {
    kest::ffv1::Decoder decoder(record.data(), record.size(), width, height);
    std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
    for (const std::vector<uint8_t>& frame : frames) {
      const std::vector<kest::ffv1::FrameProblem> problems = decoder.check_frame(frame.data(), frame.size());
      std::string expected;
      if (!problems.empty()) {
        expected = kest::ffv1::damage_message(problems.front(), decoder.num_h_slices(), decoder.num_v_slices());
      }
      try {
        decoder.decode_frame(frame.data(), frame.size(), samples.data());
        if (!problems.empty()) fault("decoded a frame its check refuses", expected.c_str());
      } catch (const std::exception& e) {
        expect_refusal(e);
        if (!problems.empty() && expected != e.what()) fault("decoding and check disagree", e.what());
      }
    }
  } catch (const std::exception& e) {
    expect_refusal(e);
  }
  return 0;
}
