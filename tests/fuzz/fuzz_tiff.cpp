// The TIFF stack reader on arbitrary files: TiffStack opens the file and
// reads every page, or refuses it with a kest::Error of kind unsupported or
// damaged naming the file; it never crashes, hangs or writes outside the
// frames it was given. The input is the file's bytes, which libtiff reads
// through the same path as a user's stack.
#include <cstdint>
#include <string>

#include "fuzz_file.h"
#include "fuzz_io.h"
#include "io/tiff_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("tiff", ".tif");
  const std::string& path = input.write(data, size);
  try {
    kest::io::TiffStack stack(path);
    const kest::io::PageFormat& format = stack.format();
    if (format.width == 0 || format.height == 0 || stack.pages() == 0) {
      kest::fuzz::io_fault("fuzz_tiff", "an empty stack opened", 0);
    }
    if (format.bits != 8 && format.bits != 16) kest::fuzz::io_fault("fuzz_tiff", "a depth that is not read", format.bits);
    kest::fuzz::read_in_pairs("fuzz_tiff", stack.pages(), static_cast<uint64_t>(format.width) * format.height,
                              [&](uint64_t first, uint64_t count, uint16_t* out) { stack.read_pages(first, count, out); });
  } catch (const kest::Error& e) {
    kest::fuzz::check_refusal("fuzz_tiff", e, path);
  }
  return 0;
}
