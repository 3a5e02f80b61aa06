// Decodes the FFV1 video of a Matroska file frame by frame, the way kest_read
// does: one Decoder, one coded-frame vector and one frame buffer reused for
// every frame. Without OUT.raw the frames are dropped (as `ffmpeg -f null`
// drops them); with it they are written as raw gray16le. The benchmark
// driver times this program against ffmpeg's FFV1 decoder on the same file.
//
//     kest_decode_raw IN.mkv [OUT.raw]
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include "ffv1/decoder.h"
#include "mkv/reader.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kest_decode_raw IN.mkv [OUT.raw]\n");
    return 2;
  }
  std::FILE* output = nullptr;
  if (argc == 3) {
    output = std::fopen(argv[2], "wb");
    if (output == nullptr) {
      std::fprintf(stderr, "kest_decode_raw: cannot open %s\n", argv[2]);
      return 1;
    }
  }
  int status = 0;
  try {
    kest::mkv::FileReader file(argv[1]);
    const kest::mkv::Archive archive = kest::mkv::read_archive(file);
    const kest::mkv::VideoTrack& video = archive.video;
    kest::ffv1::Decoder decoder(video.ffv1_record.data(), video.ffv1_record.size(), video.width, video.height);
    std::vector<uint8_t> packet;
    std::vector<uint16_t> frame(size_t(video.width) * size_t(video.height));
    const uint16_t probe = 1;
    const bool little_endian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    for (const kest::mkv::BlockInfo& block : archive.frames) {
      packet.resize(block.frame_size);
      file.read_exact(block.frame_position, packet.data(), block.frame_size, "a frame");
      decoder.decode_frame(packet.data(), packet.size(), frame.data());
      if (output != nullptr) {
        if (!little_endian) {
          for (uint16_t& sample : frame) sample = uint16_t(sample >> 8 | sample << 8);
        }
        if (std::fwrite(frame.data(), 2, frame.size(), output) != frame.size()) {
          throw std::runtime_error("kest_decode_raw: write failed");
        }
      }
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kest_decode_raw: %s\n", failure.what());
    status = 1;
  }
  if (output != nullptr && std::fclose(output) != 0) status = 1;
  return status;
}
