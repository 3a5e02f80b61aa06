/*
 * Reads frames from a raw file whose layout the caller supplies: a fixed header, then frames of 8-
 * or 16-bit samples, each followed by fixed padding. The constructor opens the file, takes its
 * size, and derives the frame count from it, refusing a size that does not fit the layout.
 * read_frames then seeks to each requested frame on its own and widens or byte-swaps it into
 * uint16_t samples.
 */
#include "io/raw_frames.h"

#include <sys/types.h>

#include <cstring>

#include "error.h"

namespace kest::io {

RawFrames::RawFrames(const std::string& file_path, const RawLayout& layout) : path(file_path), shape(layout) {
  if (layout.width == 0 || layout.height == 0 || (layout.bits != 8 && layout.bits != 16)) {
    throw Error(ErrorKind::argument, path + ": a raw frame needs a width, a height and 8 or 16 bits");
  }
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) throw Error(ErrorKind::io, path + ": cannot be opened for reading");
  if (fseeko(file.get(), 0, SEEK_END) != 0) throw Error(ErrorKind::io, path + ": cannot be read");
  const uint64_t size = static_cast<uint64_t>(ftello(file.get()));
  // For example, 640 x 480 16-bit frames take 640 * 480 * 2 = 614400 bytes each.
  frame_bytes = static_cast<uint64_t>(layout.width) * layout.height * (layout.bits / 8);
  const uint64_t stride = frame_bytes + layout.padding_bytes;
  // A file no longer than its header has a body of 0, which is refused below as having no frames.
  const uint64_t body = size > layout.header_bytes ? size - layout.header_bytes : 0;
  frame_count = body / stride;
  const uint64_t rest = body % stride;
  // The last frame may come without its padding.
  if (rest == frame_bytes) {
    ++frame_count;
  } else if (rest != 0 || frame_count == 0) {
    throw Error(ErrorKind::damaged,
                path + ": " + std::to_string(body) + " bytes after the " + std::to_string(layout.header_bytes) +
                    "-byte header are not a whole number of frames of " + std::to_string(frame_bytes) + " bytes" +
                    (layout.padding_bytes ? " and " + std::to_string(layout.padding_bytes) + " bytes of padding" : "") +
                    "; the file is cut short, or its width, height, header or padding differ");
  }
}

void RawFrames::read_frames(uint64_t first, uint64_t count, uint16_t* out) {
  if (first + count > frame_count) throw Error(ErrorKind::argument, path + ": frames past the last one");
  const uint64_t samples = frame_bytes / (shape.bits / 8);
  scratch.resize(frame_bytes);
  for (uint64_t k = 0; k < count; ++k) {
    // Each frame is reached by its own seek, so frames can be read in any order.
    const uint64_t at = shape.header_bytes + (first + k) * (frame_bytes + shape.padding_bytes);
    if (fseeko(file.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
        std::fread(scratch.data(), 1, frame_bytes, file.get()) != frame_bytes) {
      throw Error(ErrorKind::damaged, path + ": frame " + std::to_string(first + k + 1) + " cannot be read");
    }
    uint16_t* frame = out + k * samples;
    const uint8_t* bytes = scratch.data();
    if (shape.bits == 8) {
      for (uint64_t i = 0; i < samples; ++i) {
        // Signed 8-bit samples are sign-extended, so -1 becomes 0xFFFF; unsigned ones are
        // zero-extended.
        frame[i] = shape.is_signed ? static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(bytes[i])))
                                   : bytes[i];
      }
    } else if (shape.big_endian) {
      // The bytes are assembled by shifting, so the result is correct on hosts of either byte
      // order.
      for (uint64_t i = 0; i < samples; ++i) frame[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    } else {
      for (uint64_t i = 0; i < samples; ++i) frame[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
  }
}

}  // namespace kest::io
