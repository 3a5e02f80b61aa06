// FFV1 version 3 encoder for one plane of 16-bit gray samples (RFC 9043).
//
// Bit stream written: version 3, micro version 4, range coder (coder_type 1
// with the default state transition table, 2 with the custom one), colour
// space YCbCr without chroma or transparency planes, 16 bits per sample, two
// quantisation table sets, slice CRCs on, every frame intra.
//
// Configuration record (extradata(), the codec private data): range-coded on
// one 32-state context S with the default transition table throughout,
//
//     version 3 | micro_version 4 | coder_type
//     | 255 signed differences custom[i] - default[i], i = 1..255 (coder_type 2)
//     | colorspace 0 | bits 16 | chroma_planes bit 0 | log2 chroma 0, 0
//     | extra_plane bit 0 | num_h_slices - 1 | num_v_slices - 1 | 2 table sets
//     | ten quantisation tables as run lengths - 1, each on a fresh context
//     | states_coded bit 0, 0 | ec 1 | intra 1
//
// then finished and followed by the big-endian CRC-32 of the coded bytes, so
// that the CRC of the whole record is 0.
//
// Frame: the slices of a num_h_slices x num_v_slices grid in row-major
// order. Slice (sx, sy) covers columns sx * width / num_h_slices up to
// (sx + 1) * width / num_h_slices and the rows likewise. Each slice is
//
//     +--------------------------------------+--------+--------+--------+
//     | range-coded: keyframe bit (first     | size   | status | CRC-32 |
//     | slice only), header, samples,        | 24 bit | 8 bit  | 32 bit |
//     | terminating bit                      | BE     | 0      | BE     |
//     +--------------------------------------+--------+--------+--------+
//
// coded with a fresh range coder, fresh context states (128) and prediction
// rows of zeros, so slices and frames never depend on each other. The
// keyframe bit is a 1 on a state of 128, coded before the slice switches to
// the transition table of its coder_type. The header is nine symbols on one
// context: sx, sy, 0, 0 (slice width and height - 1, in grid cells),
// context_model twice (plane and absent chroma), picture_structure 3,
// sar 0 / 1. Then the samples, row by row: sample X, read as a signed 16-bit
// value, is coded as X - median(L, T, L + T - TL) folded into -32768..32767,
// on the context of its neighbours (see PredictionRows); a negative context
// codes the negated residual on the context's magnitude. The terminating bit
// is a 0 on a state of 129.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kest::ffv1 {

// Where slice (sx, sy) of a num_h_slices x num_v_slices grid lies in a
// width x height frame. Every slice is at least 1 x 1 when the grid is no
// finer than the frame.
struct SliceRect {
  int64_t x0;
  int64_t y0;
  int64_t width;
  int64_t height;
};

inline SliceRect slice_rect(int32_t width, int32_t height, int32_t num_h_slices, int32_t num_v_slices,
                            int32_t sx, int32_t sy) {
  const int64_t x0 = int64_t{sx} * width / num_h_slices;
  const int64_t y0 = int64_t{sy} * height / num_v_slices;
  return {x0, y0, (int64_t{sx} + 1) * width / num_h_slices - x0,
          (int64_t{sy} + 1) * height / num_v_slices - y0};
}

// The median predictor: median(L, T, L + T - TL).
inline int32_t median_prediction(int32_t left, int32_t top, int32_t top_left) {
  const int32_t gradient = left + top - top_left;
  const int32_t low = left < top ? left : top;
  const int32_t high = left < top ? top : left;
  return gradient < low ? low : (gradient > high ? high : gradient);
}

// The three prediction rows of a slice, kept in `storage`: current, top and
// top-top, each `width` + 6 signed 16-bit samples with column x at entry
// x + 3, so that the neighbours at the slice edges are read without tests.
// All start at 0, so rows above the slice read as 0. Before each row,
// begin_row() sets the edge columns as FFV1 defines them: LL of the first
// column is 0, L of the first column is T, and TR of the last column is T.
// The neighbours of sample X in column x:
//
//              TT
//          TL  T   TR
//     LL   L   X
struct PredictionRows {
  int32_t* current;
  int32_t* top;
  int32_t* top_top;
  int64_t width;

  PredictionRows(std::vector<int32_t>& storage, int64_t slice_width) : width(slice_width) {
    const size_t stride = static_cast<size_t>(slice_width) + 6;
    storage.assign(3 * stride, 0);
    current = storage.data() + 3;
    top = current + stride;
    top_top = top + stride;
  }

  void begin_row() {
    current[-2] = 0;
    current[-1] = top[0];
    top[width] = top[width - 1];
  }

  // The context of column x: the sum of the five tables of a quantisation
  // set, each indexed by the low byte of one neighbour difference.
  int32_t context(const int16_t (*set)[256], int64_t x) const {
    const int32_t left = current[x - 1];
    const int32_t above = top[x];
    const int32_t top_left = top[x - 1];
    return set[0][(left - top_left) & 255] + set[1][(top_left - above) & 255] +
           set[2][(above - top[x + 1]) & 255] + set[3][(current[x - 2] - left) & 255] +
           set[4][(top_top[x] - above) & 255];
  }

  int32_t prediction(int64_t x) const { return median_prediction(current[x - 1], top[x], top[x - 1]); }

  // The current row becomes the top row.
  void end_row() {
    int32_t* const recycled = top_top;
    top_top = top;
    top = current;
    current = recycled;
  }
};

// Fills a quantisation table from its runs of equal levels (lengths adding up
// to 128; level k covers the k-th run) scaled by `multiplier`. Entries
// 128..255 stand for negative differences and mirror 1..127, with -128
// mapped like -127, so the table is odd around 0. The caller multiplies its
// multiplier by 2 * run_count - 1 for the next table of the set.
void build_quant_table(const int* run_lengths, int run_count, int32_t multiplier, int16_t table[256]);

struct Config {
  int32_t width;
  int32_t height;
  int32_t num_h_slices;
  int32_t num_v_slices;
  int32_t context_model;  // quantisation table set of the slices: 0 small, 1 large
  int32_t coder_type;     // 1 default, 2 custom state transition table
};

class Encoder {
 public:
  // Validates `config`: std::invalid_argument for a bad frame size, slice
  // count, context model or coder type (checked in that order);
  // std::logic_error if a table set would need more than 32768 contexts.
  explicit Encoder(const Config& config);

  const Config& configuration() const { return config; }

  // The transition table every slice installs after the keyframe bit: the
  // custom table for coder_type 2, the default table otherwise.
  const uint8_t* state_transition() const;

  // The configuration record; depends only on coder_type and the slice grid.
  std::vector<uint8_t> extradata() const;

  // Appends one coded frame of width x height row-major samples to `out`
  // (which is not cleared). Throws std::runtime_error if a slice exceeds the
  // 24-bit size of its footer; `out` is then left as it was.
  void encode_frame(const uint16_t* frame, std::vector<uint8_t>& out);

  // Appends slice (sx, sy) of `frame`, footer included; `keyframe` puts the
  // keyframe bit in front of it (encode_frame sets it on the first slice).
  void encode_slice(const uint16_t* frame, int32_t sx, int32_t sy, bool keyframe,
                    std::vector<uint8_t>& out);

  // Table `table` (0..4) of quantisation set `set` (0..1): 256 entries, one
  // per low byte of a neighbour difference.
  const int16_t* quant_table(int set, int table) const { return quant_tables[set][table]; }

  // Number of contexts of quantisation set `set`.
  int32_t contexts(int set) const { return context_count[set]; }

 private:
  Config config;
  int16_t quant_tables[2][5][256];
  int32_t context_count[2];
  std::vector<uint8_t> context_states;  // 32 states per context, refilled per slice
  std::vector<int32_t> sample_rows;     // three prediction rows, width + 6 each
};

}  // namespace kest::ffv1
