// What the fuzz targets of the TIFF and NIfTI readers share: a source of
// frames is read two frames at a time with a guard sample after them, and
// a refusal must be a kest::Error of kind unsupported or damaged that names
// the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"

namespace kest::fuzz {

[[noreturn]] inline void io_fault(const char* target, const char* what, long long value) {
  std::fprintf(stderr, "%s: %s (%lld)\n", target, what, value);
  std::abort();
}

// Frames beyond this many samples in all are not read: a header can
// declare any size, and the caller allocates the frames before reading.
constexpr uint64_t kMaxSamples = uint64_t{1} << 22;

// Reads frames 0 .. frames - 1 (at most kMaxSamples samples) through
// read(first, count, out), two at a time, checking that no sample past
// them is written.
template <typename Read>
void read_in_pairs(const char* target, uint64_t frames, uint64_t frame_samples, Read read) {
  constexpr uint16_t kGuard = 0xA5C3;
  if (frame_samples == 0 || frame_samples > kMaxSamples) return;
  frames = std::min<uint64_t>(frames, kMaxSamples / frame_samples);
  std::vector<uint16_t> out(2 * frame_samples + 1);
  for (uint64_t first = 0; first < frames; first += 2) {
    const uint64_t count = std::min<uint64_t>(2, frames - first);
    out[count * frame_samples] = kGuard;
    read(first, count, out.data());
    if (out[count * frame_samples] != kGuard) io_fault(target, "a write past the frames", static_cast<long long>(first));
  }
}

inline void check_refusal(const char* target, const kest::Error& e, const std::string& path) {
  const kest::ErrorKind kind = e.kind();
  if (kind != kest::ErrorKind::unsupported && kind != kest::ErrorKind::damaged) {
    io_fault(target, "an error of another kind", static_cast<long long>(kind));
  }
  if (std::string(e.what()).rfind(path + ": ", 0) != 0) io_fault(target, "an error that does not name the file", 0);
}

}  // namespace kest::fuzz
