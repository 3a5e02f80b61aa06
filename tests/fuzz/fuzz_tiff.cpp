// The TIFF stack reader on arbitrary files: TiffStack opens the file and
// reads every page, or refuses it with a kest::Error of kind unsupported or
// damaged naming the file; it never crashes, hangs or writes outside the
// frames it was given. The input is the file's bytes, which libtiff reads
// through the same path as a user's stack.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "fuzz_file.h"
#include "io/tiff_stack.h"

namespace {

[[noreturn]] void fault(const char* what, long long value) {
  std::fprintf(stderr, "fuzz_tiff: %s (%lld)\n", what, value);
  std::abort();
}

// Frames beyond this many samples are not read: a header can declare any
// size, and the caller allocates the frames before reading.
constexpr uint64_t kMaxSamples = uint64_t{1} << 22;
constexpr uint16_t kGuard = 0xA5C3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("tiff", ".tif");
  const std::string& path = input.write(data, size);
  try {
    kest::io::TiffStack stack(path);
    const kest::io::PageFormat& format = stack.format();
    if (format.width == 0 || format.height == 0 || stack.pages() == 0) fault("an empty stack opened", 0);
    if (format.bits != 8 && format.bits != 16) fault("a depth that is not read", format.bits);
    const uint64_t frame = static_cast<uint64_t>(format.width) * format.height;
    if (frame > kMaxSamples) return 0;
    const uint64_t pages = std::min<uint64_t>(stack.pages(), kMaxSamples / frame);
    // Two frames at a time, with a guard after them that must stay intact.
    std::vector<uint16_t> frames(2 * frame + 1);
    for (uint64_t first = 0; first < pages; first += 2) {
      const uint64_t count = std::min<uint64_t>(2, pages - first);
      frames[count * frame] = kGuard;
      stack.read_pages(first, count, frames.data());
      if (frames[count * frame] != kGuard) fault("a write past the frames", static_cast<long long>(first));
    }
  } catch (const kest::Error& e) {
    const kest::ErrorKind kind = e.kind();
    if (kind != kest::ErrorKind::unsupported && kind != kest::ErrorKind::damaged) {
      fault("an error of another kind", static_cast<long long>(kind));
    }
    if (std::string(e.what()).rfind(path + ": ", 0) != 0) fault("an error that does not name the file", 0);
  }
  return 0;
}
