// A long session must not allocate per frame: the encoder refills its scratch
// rows and states in place, the coded frame goes into a vector that is
// emptied, not freed, and the writer streams it to the file. This program
// replaces the global operator new and delete with counting versions, codes
// frames of different content with one Encoder and one Writer, and checks
// that from the third frame on nothing is allocated. The first frame is the
// largest, so that it grows the coded-frame vector to its full size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ffv1/decoder.h"
#include "ffv1/encoder.h"
#include "mkv/writer.h"

namespace {
size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;

using Frame = std::vector<uint16_t>;

Frame noise_frame(uint32_t seed) {
  std::mt19937 random(seed);
  Frame frame(size_t{kWidth} * kHeight);
  for (auto& sample : frame) sample = static_cast<uint16_t>(random());
  return frame;
}

// A slow 12-bit wave with shot noise, shifted by `phase`.
Frame smooth_frame(uint32_t seed, double phase) {
  std::mt19937 random(seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  Frame frame(size_t{kWidth} * kHeight);
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      const double signal = 2048 + 1500 * std::sin((x + phase) / 37.0) * std::cos(y / 53.0);
      const double value = std::round(signal + std::sqrt(signal) * unit(random));
      frame[size_t{kWidth} * y + x] = static_cast<uint16_t>(value < 0 ? 0 : value > 4095 ? 4095 : value);
    }
  }
  return frame;
}

Frame ramp_frame() {
  Frame frame(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i * 7);
  return frame;
}

// Allocations made by encode_frame and by write_frame, frame by frame, in a
// session of frames of different content. Every frame is decoded again, so
// the frames counted really were coded.
struct SessionCounts {
  std::vector<size_t> encode;
  std::vector<size_t> write;
};

SessionCounts run_session() {
  const std::vector<Frame> frames = {noise_frame(1),        smooth_frame(2, 0.0), Frame(size_t{kWidth} * kHeight, 1000),
                                     smooth_frame(3, 5.0),  noise_frame(1),       ramp_frame(),
                                     smooth_frame(4, 11.0), Frame(size_t{kWidth} * kHeight, 0)};
  const std::string path = testing::TempDir() + "kest_alloc_steady.mkv";

  kest::ffv1::Encoder encoder(kest::ffv1::Config{kWidth, kHeight, 2, 2, 1, 2});
  kest::mkv::TrackInfo track;
  track.width = kWidth;
  track.height = kHeight;
  track.fps = 25.0;  // every frame falls in the first Cluster
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", kWidth, kHeight, 24, encoder.extradata());
  kest::ffv1::Decoder decoder(track.codec_private.data() + 40, track.codec_private.size() - 40, kWidth, kHeight);
  kest::mkv::Writer writer;
  writer.open(path, track);

  SessionCounts counts;
  std::vector<uint8_t> packet;  // emptied for every frame, never freed
  Frame decoded(size_t{kWidth} * kHeight);
  for (size_t i = 0; i < frames.size(); ++i) {
    const size_t before_encode = allocations;
    packet.clear();
    encoder.encode_frame(frames[i].data(), packet);
    counts.encode.push_back(allocations - before_encode);
    const size_t before_write = allocations;
    writer.write_frame(packet.data(), packet.size(), true);
    counts.write.push_back(allocations - before_write);

    decoder.decode_frame(packet.data(), packet.size(), decoded.data());
    EXPECT_EQ(decoded, frames[i]) << "frame " << i;
  }
  writer.close();
  std::remove(path.c_str());
  return counts;
}

TEST(AllocSteady, EncodeFrameAllocatesNothingAfterTheFirstTwoFrames) {
  const SessionCounts counts = run_session();
  EXPECT_GT(counts.encode[0], 0u);  // the counting itself works: the first frame grows the buffers
  for (size_t i = 2; i < counts.encode.size(); ++i) EXPECT_EQ(counts.encode[i], 0u) << "frame " << i;
}

TEST(AllocSteady, WriteFrameAllocatesNothingAfterTheFirstTwoFrames) {
  const SessionCounts counts = run_session();
  EXPECT_GT(counts.write[0], 0u);  // the stream header
  for (size_t i = 2; i < counts.write.size(); ++i) EXPECT_EQ(counts.write[i], 0u) << "frame " << i;
}

}  // namespace
