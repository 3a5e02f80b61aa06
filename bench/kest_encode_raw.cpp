// Encodes a raw gray16le file into a Matroska file, frame by frame, the way
// an R session does: one Encoder (coder_type 2 at effort 1), one Writer, one
// frame buffer and one coded-frame vector reused for every frame. At an
// effort whose record carries initial states, they are learned from frames
// spread over the file (ffv1::training_frames) before the record is written;
// at effort 0 those frames choose Golomb-Rice codes or level 1's coder, as
// in the archive writer. The benchmark drivers time this program against
// ffmpeg's FFV1 encoder and other codecs on the same input.
//
//     kest_encode_raw IN.raw WIDTH HEIGHT SLICES_H SLICES_V CONTEXT_MODEL OUT.mkv [EFFORT]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffv1/encoder.h"
#include "ffv1/training.h"
#include "mkv/writer.h"

namespace {

int32_t parse_positive(const char* text, const char* name) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 1 << 20) {
    std::fprintf(stderr, "kest_encode_raw: bad %s '%s'\n", name, text);
    std::exit(2);
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr,
                 "usage: kest_encode_raw IN.raw WIDTH HEIGHT SLICES_H SLICES_V CONTEXT_MODEL OUT.mkv [EFFORT]\n");
    return 2;
  }
  const int32_t effort = argc == 9 ? parse_positive(argv[8], "effort") : kest::ffv1::kDefaultEffort;
  const kest::ffv1::Config plain{parse_positive(argv[2], "width"),        parse_positive(argv[3], "height"),
                                 parse_positive(argv[4], "slices_h"),     parse_positive(argv[5], "slices_v"),
                                 parse_positive(argv[6], "context_model"), 2};
  std::FILE* input = std::fopen(argv[1], "rb");
  if (input == nullptr) {
    std::fprintf(stderr, "kest_encode_raw: cannot open %s\n", argv[1]);
    return 1;
  }
  int status = 0;
  try {
    kest::ffv1::Config config = kest::ffv1::effort_config(plain, effort);
    const size_t samples = size_t(config.width) * size_t(config.height);
    std::vector<uint16_t> frame(samples);
    // On a little-endian machine the file's samples are already in order.
    const uint16_t probe = 1;
    const bool little_endian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    const auto read_frame = [&] {
      if (std::fread(frame.data(), 2, samples, input) != samples) return false;
      if (!little_endian) {
        for (uint16_t& sample : frame) sample = uint16_t(sample >> 8 | sample << 8);
      }
      return true;
    };
    bool have_frame = read_frame();
    std::vector<uint16_t> training;
    std::vector<size_t> chosen;
    size_t stream_frames = 0;
    if (have_frame) {
      // The stream's length, for weighing what the record adds; the frames
      // it trains on are chosen from all of it, as from a volume that one
      // call writes.
      std::fseek(input, 0, SEEK_END);
      stream_frames = static_cast<size_t>(std::ftell(input)) / (2 * samples);
      chosen = kest::ffv1::training_frames(stream_frames, samples);
      training.resize(chosen.size() * samples);
      for (size_t i = 0; i < chosen.size(); ++i) {
        std::fseek(input, static_cast<long>(2 * samples * chosen[i]), SEEK_SET);
        if (!read_frame()) throw std::runtime_error("cannot read a training frame");
        std::copy(frame.begin(), frame.end(), training.begin() + static_cast<std::ptrdiff_t>(i * samples));
      }
      // Back to the first frame, the next read the second.
      std::fseek(input, 0, SEEK_SET);
      read_frame();
    }
    // Effort 0 takes level 1's coder for frames too rough for Golomb-Rice
    // codes that every decoder reads alike, as the archive writer does.
    if (config.golomb_rice && !kest::ffv1::golomb_reads_alike(config, training.data(), chosen.size())) {
      config.golomb_rice = false;
    }
    kest::ffv1::Encoder encoder(config);
    encoder.train(training.data(), chosen.size(), stream_frames);
    kest::mkv::TrackInfo track;
    track.width = config.width;
    track.height = config.height;
    track.fps = 25.0;
    track.codec_id = "V_MS/VFW/FOURCC";
    track.codec_private = kest::mkv::vfw_codec_private("FFV1", config.width, config.height, 24, encoder.extradata());
    kest::mkv::Writer writer;
    writer.open(argv[7], track);

    std::vector<uint8_t> packet;
    for (; have_frame; have_frame = read_frame()) {
      packet.clear();
      encoder.encode_frame(frame.data(), packet);
      writer.write_frame(packet.data(), packet.size(), true);
    }
    writer.close();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kest_encode_raw: %s\n", failure.what());
    status = 1;
  }
  std::fclose(input);
  return status;
}
