// Encoder round trip: the input chooses a frame size, a slice grid, the
// context model, the transition table and the samples; the frame is encoded,
// decoded by Decoder from the encoder's own configuration record, and must
// come back sample for sample.
//
// Input: width - 1, height - 1 (one byte each, frames up to 64 x 64), one
// byte each for the slice columns and rows, a byte of flags (bit 0 context
// model, bit 1 custom table), a byte choosing how samples are made, then the
// sample bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "ffv1/decoder.h"
#include "ffv1/encoder.h"
#include "fuzz_input.h"

namespace {

// Samples from the sample bytes: as 16-bit little-endian values, as bytes
// scaled to the whole range, as bytes near 0 / 32768 / 65535, or as a
// walk whose steps are the bytes; bytes past the end read as 0.
uint16_t next_sample(kest::fuzz::FuzzInput& in, int mode, uint16_t previous) {
  switch (mode) {
    case 0: return static_cast<uint16_t>(in.byte() | in.byte() << 8);
    case 1: return static_cast<uint16_t>(in.byte() * 257);
    case 2: {
      const uint8_t b = in.byte();
      const uint16_t base = b < 86 ? 0 : (b < 172 ? 32768 : 65535);
      return static_cast<uint16_t>(base + static_cast<int8_t>(b << 2) / 8);
    }
    default: return static_cast<uint16_t>(previous + static_cast<int8_t>(in.byte()) * 128);
  }
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_roundtrip: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::FuzzInput in(data, size);
  kest::ffv1::Config config{};
  config.width = 1 + in.byte() % 64;
  config.height = 1 + in.byte() % 64;
  // Up to 8 x 8 slices: every slice fills the states of all its contexts
  // (5063 x 32 bytes for the large model), so finer grids of larger frames
  // would spend the run on that.
  config.num_h_slices = 1 + in.byte() % (config.width < 8 ? config.width : 8);
  config.num_v_slices = 1 + in.byte() % (config.height < 8 ? config.height : 8);
  const uint8_t flags = in.byte();
  config.context_model = flags & 1;
  config.coder_type = flags & 2 ? 2 : 1;
  const int mode = in.byte() % 4;

  std::vector<uint16_t> frame(static_cast<size_t>(config.width) * config.height);
  uint16_t previous = 0;
  for (uint16_t& sample : frame) previous = sample = next_sample(in, mode, previous);

  kest::ffv1::Encoder encoder(config);
  const std::vector<uint8_t> record = encoder.extradata();
  std::vector<uint8_t> coded{0xAB};  // a byte already there must stay as it is
  encoder.encode_frame(frame.data(), coded);
  if (coded[0] != 0xAB) fault("encode_frame changed a byte it was not given");

  kest::ffv1::Decoder decoder(record.data(), record.size(), config.width, config.height);
  if (decoder.num_h_slices() != config.num_h_slices || decoder.num_v_slices() != config.num_v_slices ||
      decoder.coder_type() != config.coder_type) {
    fault("the configuration record does not give back the configuration");
  }
  std::vector<uint16_t> decoded(frame.size(), 0x5A5A);
  decoder.decode_frame(coded.data() + 1, coded.size() - 1, decoded.data());
  if (decoded != frame) fault("decoded frame differs from the encoded one");
  return 0;
}
