// Samples between R's arrays and gray16 frames (see samples.h).
#include "archive/samples.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest::archive {

namespace {

// R's NA_integer_.
constexpr int32_t kMissingInteger = INT32_MIN;

// Frame `k` of a raw vector of gray16le frames, which are already row-major,
// into `frame` of `samples` samples. With the signed offset the bytes are
// int16le: a two's complement value v + 32768 is v's 16 bits with the top
// bit flipped. On a little-endian host the bytes are the samples, copied
// whole.
void convert_raw_frame(const uint8_t* bytes, int64_t k, size_t samples, uint32_t offset, uint16_t* frame) {
  const uint8_t* src = bytes + static_cast<size_t>(k) * samples * 2;
  const uint16_t flip = offset == kSignedOffset ? 0x8000 : 0;
  uint16_t* dst = frame;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(dst, src, samples * sizeof(uint16_t));
  if (flip != 0) {
    for (size_t i = 0; i < samples; ++i) dst[i] ^= flip;
  }
#else
  for (size_t i = 0; i < samples; ++i) {
    dst[i] = static_cast<uint16_t>((src[2 * i] | (src[2 * i + 1] << 8)) ^ flip);
  }
#endif
}

// One sample of R's memory as a stored 16-bit value: `offset` (0, or 32768
// for signed samples) is added, and the result must lie in 0..65535. The
// result is above 65535 (as an unsigned 32-bit value) for anything else:
// out of range, NA, NaN or a fraction.
inline uint32_t stored_sample(int32_t value, uint32_t offset) {
  // R's NA_integer_ is INT_MIN; with an offset of 32768 it stays negative.
  return static_cast<uint32_t>(value) + offset;
}
inline uint32_t stored_sample(double value, uint32_t offset) {
  const double shifted = value + static_cast<double>(offset);
  // NaN fails both comparisons.
  if (!(shifted >= 0.0 && shifted <= 65535.0)) return 0x10000u;
  const uint32_t whole = static_cast<uint32_t>(shifted);
  return static_cast<double>(whole) == shifted ? whole : 0x10000u;
}

#if defined(__SSE2__)
// Eight values of a column, each with `offset` added, as two vectors of four
// 32-bit integers, top and bottom. Anything that is no stored sample leaves
// a bit above bit 15 in one of them, or, for a double that is no whole
// number (a fraction, NaN, or beyond what 32 bits hold), clears its lane of
// `whole`.
inline void load_column8(const int32_t* column, __m128i offsets, __m128d& /* whole */, __m128i& top,
                         __m128i& bottom) {
  top = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column)), offsets);
  bottom = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 4)), offsets);
}
// Two doubles, `offset` added, truncated to 32-bit integers in the low half;
// a lane whose integer does not convert back to the same double is no whole
// number in range (NaN and overflow truncate to INT_MIN, which also sets the
// high bits the caller tests).
inline __m128i whole_pair(const double* values, __m128d offsets, __m128d& whole) {
  const __m128d shifted = _mm_add_pd(_mm_loadu_pd(values), offsets);
  const __m128i truncated = _mm_cvttpd_epi32(shifted);
  whole = _mm_and_pd(whole, _mm_cmpeq_pd(_mm_cvtepi32_pd(truncated), shifted));
  return truncated;
}
inline void load_column8(const double* column, __m128i offsets, __m128d& whole, __m128i& top, __m128i& bottom) {
  const __m128d shift = _mm_cvtepi32_pd(offsets);
  top = _mm_unpacklo_epi64(whole_pair(column, shift, whole), whole_pair(column + 2, shift, whole));
  bottom = _mm_unpacklo_epi64(whole_pair(column + 4, shift, whole), whole_pair(column + 6, shift, whole));
}
#endif

// Eight columns of eight samples at `src` (`pitch` from column to column)
// into eight rows of eight stored samples at `out` (`out_pitch` from row to
// row), each value with `offset` added; the stored values are ORed into
// `seen`. With SSE2 (every x86-64 processor) the block is turned in
// registers: each column is brought to 16 bits (moved down by 32768 for the
// signed saturating pack, then back), and three rounds of interleaving make
// its rows; about 0.4 ns a sample against 1.1 for one sample at a time. A
// value that does not fit leaves other bits in the block, but `seen` shows
// it, and the caller throws before the block is used.
template <class Sample>
inline void convert_block8(const Sample* src, size_t pitch, uint32_t offset, uint32_t& seen, uint16_t* out,
                           size_t out_pitch) {
#if defined(__SSE2__)
  const __m128i offsets = _mm_set1_epi32(static_cast<int>(offset));
  const __m128i half = _mm_set1_epi32(32768);
  __m128i any = _mm_setzero_si128();
  __m128d whole = _mm_castsi128_pd(_mm_set1_epi32(-1));
  __m128i columns[8];
  for (size_t c = 0; c < 8; ++c) {
    __m128i top;
    __m128i bottom;
    load_column8(src + c * pitch, offsets, whole, top, bottom);
    any = _mm_or_si128(any, _mm_or_si128(top, bottom));
    columns[c] = _mm_packs_epi32(_mm_sub_epi32(top, half), _mm_sub_epi32(bottom, half));
  }
  __m128i pairs[8];  // columns 2i and 2i + 1 interleaved: rows 0-3, then 4-7
  for (size_t i = 0; i < 4; ++i) {
    pairs[i] = _mm_unpacklo_epi16(columns[2 * i], columns[2 * i + 1]);
    pairs[i + 4] = _mm_unpackhi_epi16(columns[2 * i], columns[2 * i + 1]);
  }
  __m128i quads[8];  // columns 0-3 (first four) and 4-7 (last four) of two rows each
  for (size_t h = 0; h < 2; ++h) {
    const __m128i* p = pairs + 4 * h;  // rows 0-3, then 4-7
    quads[2 * h] = _mm_unpacklo_epi32(p[0], p[1]);
    quads[2 * h + 1] = _mm_unpackhi_epi32(p[0], p[1]);
    quads[2 * h + 4] = _mm_unpacklo_epi32(p[2], p[3]);
    quads[2 * h + 5] = _mm_unpackhi_epi32(p[2], p[3]);
  }
  const __m128i back = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  for (size_t q = 0; q < 4; ++q) {
    const __m128i rows[2] = {_mm_unpacklo_epi64(quads[q], quads[q + 4]), _mm_unpackhi_epi64(quads[q], quads[q + 4])};
    for (size_t k = 0; k < 2; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * q + k) * out_pitch), _mm_xor_si128(rows[k], back));
    }
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), any);
  seen |= lanes[0] | lanes[1] | lanes[2] | lanes[3];
  if (_mm_movemask_pd(whole) != 3) seen |= 0x10000u;
#else
  for (size_t c = 0; c < 8; ++c) {
    for (size_t r = 0; r < 8; ++r) {
      const uint32_t value = stored_sample(src[c * pitch + r], offset);
      seen |= value;
      out[r * out_pitch + c] = static_cast<uint16_t>(value);
    }
  }
#endif
}

// Frame `k` of an integer or double array [height, width, n], transposed
// from R's column-major order into a row-major frame. The work goes in
// 64 x 64 tiles, each tile column by column, so that the input is read in
// runs of consecutive elements. A tile is gathered in a small local buffer
// and then copied out row by row: writing the frame directly would step
// through it at the row pitch, which for the usual power-of-two widths makes
// every store of a tile column fall into the same few cache sets. The
// samples go in blocks of eight by eight (convert_block8), what is left of a
// tile one by one.
//
// The stored values of a tile are ORed together while they are copied: a
// value that does not fit sets a bit above bit 15, so one test per tile
// finds it without a branch in the copy loop. `frame_number` (1-based, in
// the caller's batch) names the frame in the error.
template <class Sample>
void convert_array_frame(const Sample* values, int64_t k, int32_t width, int32_t height, uint32_t offset,
                         int64_t frame_number, uint16_t* frame) {
  constexpr int32_t kTile = 64;
  alignas(64) uint16_t tile[kTile * kTile];
  const Sample* src = values + static_cast<size_t>(k) * static_cast<size_t>(width) * static_cast<size_t>(height);
  uint16_t* dst = frame;
  for (int32_t col_start = 0; col_start < width; col_start += kTile) {
    const int32_t tile_width = col_start + kTile < width ? kTile : width - col_start;
    for (int32_t row_start = 0; row_start < height; row_start += kTile) {
      const int32_t tile_height = row_start + kTile < height ? kTile : height - row_start;
      const Sample* tile_src = src + static_cast<size_t>(col_start) * height + row_start;
      uint32_t seen = 0;
      const int32_t block_cols = tile_width & ~7;  // the columns and rows that whole blocks cover
      const int32_t block_rows = tile_height & ~7;
      for (int32_t c = 0; c < block_cols; c += 8) {
        for (int32_t r = 0; r < block_rows; r += 8) {
          convert_block8(tile_src + static_cast<size_t>(c) * height + r, static_cast<size_t>(height), offset, seen,
                         tile + r * kTile + c, kTile);
        }
      }
      for (int32_t c = 0; c < tile_width; ++c) {
        const Sample* column = tile_src + static_cast<size_t>(c) * height;
        for (int32_t r = c < block_cols ? block_rows : 0; r < tile_height; ++r) {
          const uint32_t value = stored_sample(column[r], offset);
          seen |= value;
          tile[r * kTile + c] = static_cast<uint16_t>(value);
        }
      }
      if (seen > 65535u) refuse_frame(frame_number - 1);
      for (int32_t r = 0; r < tile_height; ++r) {
        std::memcpy(dst + static_cast<size_t>(row_start + r) * width + col_start, tile + r * kTile,
                    static_cast<size_t>(tile_width) * sizeof(uint16_t));
      }
    }
  }
}

// Whether frame `k` of an array source (0-based, in the batch) has a
// sample that does not fit.
template <class Sample>
bool frame_has_bad_sample(const Sample* values, uint32_t offset, int64_t k, size_t frame_samples) {
  const Sample* frame = values + static_cast<size_t>(k) * frame_samples;
  uint32_t seen = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // Doubles two at a time, as their conversion takes them (whole_pair).
  if constexpr (std::is_same_v<Sample, double>) {
    const __m128d shift = _mm_set1_pd(static_cast<double>(offset));
    __m128d whole = _mm_castsi128_pd(_mm_set1_epi32(-1));
    __m128i any = _mm_setzero_si128();
    for (; i + 2 <= frame_samples; i += 2) any = _mm_or_si128(any, whole_pair(frame + i, shift, whole));
    if (_mm_movemask_pd(whole) != 3) return true;
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), any);
    seen = lanes[0] | lanes[1];
  }
#endif
  for (; i < frame_samples; ++i) seen |= stored_sample(frame[i], offset);
  return seen > 65535u;
}

// The smallest and largest of values[begin, end) into `lowest` and
// `highest`, which come in as the bounds of an empty part, NA and NaN left
// out. Eight running bounds side by side and no branch, a form the compiler
// turns into vector instructions, so that the pass runs at the speed of
// memory: NA_integer_ is INT_MIN, which never raises the largest and counts
// as INT_MAX for the smallest; NaN fails every comparison.
template <class Sample>
void part_bounds(const Sample* values, size_t begin, size_t end, Sample& lowest, Sample& highest) {
  constexpr size_t kLanes = 8;
  const auto counted_low = [](Sample value) {
    if constexpr (std::is_same_v<Sample, int32_t>) {
      return value == kMissingInteger ? INT32_MAX : value;
    } else {
      return value;
    }
  };
  Sample low[kLanes];
  Sample high[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    low[k] = lowest;
    high[k] = highest;
  }
  size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) {
      const Sample value = values[i + k];
      const Sample low_value = counted_low(value);
      low[k] = low_value < low[k] ? low_value : low[k];
      high[k] = value > high[k] ? value : high[k];
    }
  }
  for (; i < end; ++i) {  // the last few, in the first running bounds
    const Sample value = values[i];
    const Sample low_value = counted_low(value);
    low[0] = low_value < low[0] ? low_value : low[0];
    high[0] = value > high[0] ? value : high[0];
  }
  for (size_t k = 0; k < kLanes; ++k) {
    lowest = low[k] < lowest ? low[k] : lowest;
    highest = high[k] > highest ? high[k] : highest;
  }
}

}  // namespace

void refuse_frame(int64_t k) {
  throw std::invalid_argument("frames must contain gray16 values in 0..65535 without NA (frame " +
                              std::to_string(k + 1) + ")");
}

int64_t first_bad_frame(parallel::Workers& workers, const ArrayFrames& frames, int64_t count,
                        size_t frame_samples) {
  if (!frames.integers && !frames.doubles) return -1;
  const size_t skip = static_cast<size_t>(frames.first) * frame_samples;
  std::atomic<int64_t> first_bad{count};
  workers.run(static_cast<size_t>(count), [&](size_t item) {
    const int64_t k = static_cast<int64_t>(item);
    if (k > first_bad.load(std::memory_order_relaxed)) return;
    const bool bad = frames.integers
                         ? frame_has_bad_sample(frames.integers + skip, frames.offset, k, frame_samples)
                         : frame_has_bad_sample(frames.doubles + skip, frames.offset, k, frame_samples);
    if (!bad) return;
    int64_t seen = first_bad.load(std::memory_order_relaxed);
    while (k < seen && !first_bad.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
    }
  });
  return first_bad.load() < count ? first_bad.load() : -1;
}

void array_to_frame(const ArrayFrames& frames, int64_t k, int32_t width, int32_t height, uint16_t* frame) {
  const int64_t index = frames.first + k;
  if (frames.raw) {
    convert_raw_frame(frames.raw, index, static_cast<size_t>(width) * static_cast<size_t>(height), frames.offset,
                      frame);
  } else if (frames.integers) {
    convert_array_frame(frames.integers, index, width, height, frames.offset, k + 1, frame);
  } else {
    convert_array_frame(frames.doubles, index, width, height, frames.offset, k + 1, frame);
  }
}

namespace {

// The bounds of `values` in one part per thread, gathered.
template <class Sample>
SampleBounds bounds_in_parts(parallel::Workers& workers, const Sample* values, size_t length) {
  constexpr bool integers = std::is_same_v<Sample, int32_t>;
  const size_t parts = length < (size_t{1} << 20) ? 1 : static_cast<size_t>(workers.threads());
  std::vector<SampleBounds> found_in(parts);
  workers.run(parts, [&](size_t part) {
    const size_t begin = part * length / parts;
    const size_t end = (part + 1) * length / parts;
    Sample lowest;
    Sample highest;
    if constexpr (integers) {
      lowest = INT32_MAX;
      highest = kMissingInteger;  // no value is below it
    } else {
      lowest = std::numeric_limits<double>::infinity();
      highest = -std::numeric_limits<double>::infinity();
    }
    part_bounds(values, begin, end, lowest, highest);
    // Only a value found makes the bounds meet: an empty part, or one of
    // missing values alone, leaves them apart.
    const bool found = integers ? highest != kMissingInteger : lowest <= highest;
    found_in[part] = SampleBounds{static_cast<double>(lowest), static_cast<double>(highest), found};
  });
  SampleBounds all;
  for (const SampleBounds& bounds : found_in) {
    if (!bounds.found) continue;
    all.lowest = !all.found || bounds.lowest < all.lowest ? bounds.lowest : all.lowest;
    all.highest = !all.found || bounds.highest > all.highest ? bounds.highest : all.highest;
    all.found = true;
  }
  return all;
}

}  // namespace

SampleBounds sample_bounds(parallel::Workers& workers, const int32_t* values, size_t length) {
  return bounds_in_parts(workers, values, length);
}

SampleBounds sample_bounds(parallel::Workers& workers, const double* values, size_t length) {
  return bounds_in_parts(workers, values, length);
}

// The rows of a tile are copied into a local buffer first, and its columns
// written from there, so that neither the frame nor the array is read or
// written with a stride of a whole row. A stride that is a power of two (a
// frame 512 or 1024 samples wide or high) would map every row of a tile to
// the same few cache sets.
void frame_to_array(const uint16_t* frame, int32_t width, int32_t height, const ffv1::SliceRect& rect,
                    uint32_t offset, int32_t* out) {
  constexpr int32_t kTile = 64;
  uint16_t tile[kTile][kTile];
  const int32_t shift = static_cast<int32_t>(offset);
  const int32_t row_end = static_cast<int32_t>(rect.y0 + rect.height);
  const int32_t col_end = static_cast<int32_t>(rect.x0 + rect.width);
  for (int32_t row_start = static_cast<int32_t>(rect.y0); row_start < row_end; row_start += kTile) {
    const int32_t rows = std::min(row_end - row_start, kTile);
    for (int32_t col_start = static_cast<int32_t>(rect.x0); col_start < col_end; col_start += kTile) {
      const int32_t cols = std::min(col_end - col_start, kTile);
      for (int32_t r = 0; r < rows; ++r) {
        std::memcpy(tile[r], frame + static_cast<size_t>(row_start + r) * width + col_start,
                    static_cast<size_t>(cols) * sizeof(uint16_t));
      }
      for (int32_t c = 0; c < cols; ++c) {
        int32_t* column = out + static_cast<size_t>(col_start + c) * height + row_start;
        for (int32_t r = 0; r < rows; ++r) column[r] = static_cast<int32_t>(tile[r][c]) - shift;
      }
    }
  }
}

void frame_to_rows(const uint16_t* frame, int32_t width, const ffv1::SliceRect& rect, uint32_t offset,
                   uint16_t* out) {
  const uint16_t flip = offset == 0 ? 0 : 0x8000;  // less 32768, modulo 2^16
  for (int64_t y = rect.y0; y < rect.y0 + rect.height; ++y) {
    const size_t start = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(rect.x0);
    if (flip == 0) {
      std::memcpy(out + start, frame + start, static_cast<size_t>(rect.width) * sizeof(uint16_t));
    } else {
      for (int64_t x = 0; x < rect.width; ++x) out[start + x] = static_cast<uint16_t>(frame[start + x] ^ flip);
    }
  }
}

}  // namespace kest::archive
