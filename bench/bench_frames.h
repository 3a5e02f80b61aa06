// The frames and the clock that the in-memory benchmarks (kest_bench,
// kest_decode_bench) share: 1024 x 1024 frames of three kinds, and the
// processor time of the calling thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <time.h>

namespace kest::bench {

constexpr int32_t kSide = 1024;

inline std::vector<uint16_t> flat_frame() { return std::vector<uint16_t>(size_t{kSide} * kSide, 1000); }

// A smooth 12-bit picture (a slow two-dimensional wave) with Poisson-like
// shot noise whose spread grows with the square root of the signal.
inline std::vector<uint16_t> smooth_frame() {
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

inline std::vector<uint16_t> noise_frame() {
  std::mt19937 random(7);
  std::vector<uint16_t> frame(size_t{kSide} * kSide);
  for (auto& sample : frame) sample = static_cast<uint16_t>(random());
  return frame;
}

struct FrameKind {
  const char* name;
  std::vector<uint16_t> frame;
};

constexpr int kFrameKinds = 3;

// The three kinds, made once.
inline const FrameKind* frame_kinds() {
  static const FrameKind kinds[kFrameKinds] = {
      {"flat", flat_frame()}, {"smooth 12-bit + shot noise", smooth_frame()}, {"full-range noise", noise_frame()}};
  return kinds;
}

// Processor time of the calling thread, in seconds.
inline double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace kest::bench
