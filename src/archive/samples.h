// Samples between R's arrays and gray16 frames, both ways.
//
// R keeps an array [height, width, n] column by column: element [y, x, k]
// lies at k * width * height + x * height + y. A gray16 frame is row-major,
// top row first: sample (x, y) at y * width + x. Every frame that goes into
// an archive is turned here, and every frame that comes out.
//
//   into a frame   an integer or double array, each value with an offset
//                  added (0, or kSignedOffset for signed samples), each
//                  checked to be a whole number in 0..65535; or a raw
//                  vector of gray16le frames, which is row-major already
//                  (int16le with the signed offset)
//   out of a frame the part of a decoded frame that one slice covers, with
//                  the offset taken off again, into an integer array
//   bounds         the smallest and largest value of an array, as R's
//                  range(x, na.rm = TRUE) gives them
//
// R's missing integer (NA_integer_) is INT32_MIN; a missing double is a NaN.
// Nothing here includes R's headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffv1/model.h"
#include "parallel/workers.h"

namespace kest::archive {

// Signed samples -32768..32767 are stored as their value + this, so that
// they fill 0..65535 as unsigned 16-bit samples do.
constexpr uint32_t kSignedOffset = 32768;

// Frames from memory that R laid out: a raw vector of gray16le frames, or
// an integer or double array [height, width, ...] whose further dimensions
// follow frame after frame. Exactly one of the three pointers is set.
struct ArrayFrames {
  const uint8_t* raw = nullptr;
  const int32_t* integers = nullptr;
  const double* doubles = nullptr;
  int64_t first = 0;    // the frame of the memory that frame 0 of a batch is
  uint32_t offset = 0;  // added to every sample: 0 or kSignedOffset (raw: int16le)
};

// Frame `k` of a batch (frame frames.first + k of the memory) into `frame`,
// width x height samples. A sample that is no whole number in 0..65535 once
// the offset is added (NA and NaN included) throws std::invalid_argument
// "frames must contain gray16 values in 0..65535 without NA (frame <k + 1>)";
// `frame` is then unspecified.
void array_to_frame(const ArrayFrames& frames, int64_t k, int32_t width, int32_t height, uint16_t* frame);

// Throws the error of array_to_frame for frame `k` of a batch.
[[noreturn]] void refuse_frame(int64_t k);

// The first of `count` frames of a batch (0-based) that array_to_frame
// would refuse, or -1 when none would (a raw batch has none). The frames
// are checked on the workers, each by one thread, in one pass over the
// memory where it lies; no frame after a bad one already found is checked.
int64_t first_bad_frame(parallel::Workers& workers, const ArrayFrames& frames, int64_t count,
                        size_t frame_samples);

// The smallest and largest of `length` values, NA and NaN left out (the
// integers' bounds are whole numbers; a double's infinities count).
// `found` is false when no value is left.
struct SampleBounds {
  double lowest = 0;
  double highest = 0;
  bool found = false;
};
// Read where they lie, in one part per worker thread (one part for fewer
// than a million values).
SampleBounds sample_bounds(parallel::Workers& workers, const int32_t* values, size_t length);
SampleBounds sample_bounds(parallel::Workers& workers, const double* values, size_t length);

// The part `rect` of a decoded frame (width x height samples, row-major)
// into an integer array [height, width] at `out`, column by column, each
// sample less `offset` (0 or kSignedOffset).
void frame_to_array(const uint16_t* frame, int32_t width, int32_t height, const ffv1::SliceRect& rect,
                    uint32_t offset, int32_t* out);

// The part `rect` of a decoded frame (width samples a row, row-major) into
// the same place of the row-major frame at `out`, each sample less `offset`
// (0, or kSignedOffset: a signed sample then as its two's complement).
void frame_to_rows(const uint16_t* frame, int32_t width, const ffv1::SliceRect& rect, uint32_t offset,
                   uint16_t* out);

}  // namespace kest::archive
