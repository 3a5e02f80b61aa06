// The NIfTI volume reader on arbitrary .nii files: NiftiVolume opens the
// file and reads its frames, or refuses it with a kest::Error of kind
// unsupported or damaged naming the file; it never crashes, hangs or writes
// outside the frames it was given. The input is the file's bytes, which
// nifti_clib reads through the same path as a user's volume.
#include <cstdint>
#include <string>

#include "fuzz_file.h"
#include "fuzz_io.h"
#include "io/nifti_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("nifti", ".nii");
  const std::string& path = input.write(data, size);
  try {
    kest::io::NiftiVolume volume(path);
    if (volume.width() == 0 || volume.height() == 0 || volume.frames() == 0) {
      kest::fuzz::io_fault("fuzz_nifti", "an empty volume opened", 0);
    }
    const uint64_t frame = static_cast<uint64_t>(volume.width()) * volume.height();
    const auto read = [&](uint64_t first, uint64_t count, uint16_t* out) { volume.read_frames(first, count, out); };
    kest::fuzz::read_in_pairs("fuzz_nifti", volume.frames(), frame, read);
    // The first frame again, by seeking back.
    kest::fuzz::read_in_pairs("fuzz_nifti", 1, frame, read);
  } catch (const kest::Error& e) {
    kest::fuzz::check_refusal("fuzz_nifti", e, path);
  }
  return 0;
}
