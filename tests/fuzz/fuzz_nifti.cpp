// The NIfTI volume reader on arbitrary .nii files: NiftiVolume opens the
// file and reads its frames, or refuses it with a kest::Error of kind
// unsupported or damaged naming the file; it never crashes, hangs or writes
// outside the frames it was given. The input is the file's bytes, which
// nifti_clib reads through the same path as a user's volume.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "fuzz_file.h"
#include "io/nifti_volume.h"

namespace {

[[noreturn]] void fault(const char* what, long long value) {
  std::fprintf(stderr, "fuzz_nifti: %s (%lld)\n", what, value);
  std::abort();
}

// Frames beyond this many samples are not read: a header can declare any
// size, and the caller allocates the frames before reading.
constexpr uint64_t kMaxSamples = uint64_t{1} << 22;
constexpr uint16_t kGuard = 0xA5C3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("nifti", ".nii");
  const std::string& path = input.write(data, size);
  try {
    kest::io::NiftiVolume volume(path);
    if (volume.width() == 0 || volume.height() == 0 || volume.frames() == 0) fault("an empty volume opened", 0);
    const uint64_t frame = static_cast<uint64_t>(volume.width()) * volume.height();
    if (frame > kMaxSamples) return 0;
    const uint64_t frames = std::min<uint64_t>(volume.frames(), kMaxSamples / frame);
    std::vector<uint16_t> out(2 * frame + 1);
    for (uint64_t first = 0; first < frames; first += 2) {
      const uint64_t count = std::min<uint64_t>(2, frames - first);
      out[count * frame] = kGuard;
      volume.read_frames(first, count, out.data());
      if (out[count * frame] != kGuard) fault("a write past the frames", static_cast<long long>(first));
    }
    // The last frame again, by seeking.
    volume.read_frames(frames - 1, 1, out.data());
  } catch (const kest::Error& e) {
    const kest::ErrorKind kind = e.kind();
    if (kind != kest::ErrorKind::unsupported && kind != kest::ErrorKind::damaged) {
      fault("an error of another kind", static_cast<long long>(kind));
    }
    if (std::string(e.what()).rfind(path + ": ", 0) != 0) fault("an error that does not name the file", 0);
  }
  return 0;
}
