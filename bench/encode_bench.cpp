// Speed of Encoder::encode_frame on 1024 x 1024 frames of three kinds, in
// megapixels per second of the thread's processor time (median of several
// runs; processor time, unlike wall time, barely moves when the machine runs
// other work). Slices 2 x 2, coder_type 2, both context models.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <time.h>

#include "ffv1/encoder.h"

namespace {

constexpr int32_t kSide = 1024;
constexpr int kRepetitions = 7;

std::vector<uint16_t> flat_frame() { return std::vector<uint16_t>(size_t{kSide} * kSide, 1000); }

// A smooth 12-bit picture (a slow two-dimensional wave) with Poisson-like
// shot noise whose spread grows with the square root of the signal.
std::vector<uint16_t> smooth_frame() {
  std::mt19937 random(42);
  std::normal_distribution<double> unit(0.0, 1.0);
  std::vector<uint16_t> frame(size_t{kSide} * kSide);
  for (int32_t y = 0; y < kSide; ++y) {
    for (int32_t x = 0; x < kSide; ++x) {
      const double signal = 2048 + 1500 * std::sin(x / 97.0) * std::cos(y / 131.0);
      const double value = signal + std::sqrt(signal) * unit(random);
      frame[size_t{kSide} * y + x] = static_cast<uint16_t>(std::clamp(value, 0.0, 4095.0));
    }
  }
  return frame;
}

std::vector<uint16_t> noise_frame() {
  std::mt19937 random(7);
  std::vector<uint16_t> frame(size_t{kSide} * kSide);
  for (auto& sample : frame) sample = static_cast<uint16_t>(random());
  return frame;
}

// Processor time of the calling thread, in seconds.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  struct Kind {
    const char* name;
    std::vector<uint16_t> frame;
  };
  const Kind kinds[] = {{"flat", flat_frame()}, {"smooth 12-bit + shot noise", smooth_frame()},
                        {"full-range noise", noise_frame()}};
  std::printf("encode_frame, %d x %d, slices 2 x 2, coder_type 2, median of %d runs\n", kSide, kSide,
              kRepetitions);
  std::printf("%-28s %-14s %10s %12s\n", "frame", "context_model", "MP/s", "bytes/frame");
  for (const Kind& kind : kinds) {
    for (int32_t context_model : {0, 1}) {
      kest::ffv1::Encoder encoder(kest::ffv1::Config{kSide, kSide, 2, 2, context_model, 2});
      std::vector<uint8_t> out;
      encoder.encode_frame(kind.frame.data(), out);  // warm-up: grows the buffers
      std::vector<double> seconds;
      for (int run = 0; run < kRepetitions; ++run) {
        out.clear();
        const double start = thread_seconds();
        encoder.encode_frame(kind.frame.data(), out);
        seconds.push_back(thread_seconds() - start);
      }
      std::sort(seconds.begin(), seconds.end());
      const double megapixels = double{kSide} * kSide / 1e6;
      std::printf("%-28s %-14d %10.1f %12zu\n", kind.name, context_model, megapixels / seconds[kRepetitions / 2],
                  out.size());
    }
  }
  return 0;
}
