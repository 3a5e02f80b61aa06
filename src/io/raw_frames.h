// Raw camera dumps: frames of 8- or 16-bit samples back to back, rows top
// first, after a header of fixed size, each frame followed by padding of
// fixed size (the last frame's may be missing). Nothing in the file says
// this: the caller gives the layout, and the file's size must match it.
//
//   | header | frame 1 | padding | frame 2 | padding | ... | frame n | [padding] |
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kest::io {

struct RawLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int bits = 16;            // 8 or 16
  bool big_endian = false;  // byte order of 16-bit samples
  bool is_signed = false;
  uint64_t header_bytes = 0;
  uint64_t padding_bytes = 0;  // after every frame
};

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

class RawFrames {
 public:
  // Opens `path` and counts its frames; a size that is no whole number of
  // frames after the header throws kest::Error (damaged), naming the file.
  RawFrames(const std::string& path, const RawLayout& layout);

  uint64_t frames() const { return frame_count; }
  const RawLayout& layout() const { return shape; }

  // Reads frames first .. first + count - 1 into `out`, in host order.
  void read_frames(uint64_t first, uint64_t count, uint16_t* out);

 private:
  std::string path;
  RawLayout shape;
  std::unique_ptr<std::FILE, FileClose> file;
  uint64_t frame_bytes = 0;
  uint64_t frame_count = 0;
  std::vector<uint8_t> scratch;  // one frame as stored
};

}  // namespace kest::io
