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
// coded with a fresh range coder, fresh context states (kInitialState) and
// prediction rows of zeros, so slices and frames never depend on each other.
// The keyframe bit is a 1 on kInitialState, coded before the slice switches to
// the transition table of its coder_type. The header is nine symbols on one
// context: sx, sy, 0, 0 (slice width and height - 1, in grid cells),
// context_model twice (plane and absent chroma), picture_structure 3,
// sar 0 / 1. Then the samples, row by row: sample X, read as a signed 16-bit
// value, is coded as X - median(L, T, L + T - TL) folded into -32768..32767,
// on the context of its neighbours (ffv1/model.h); a negative context codes
// the negated residual on the context's magnitude. The terminating bit is a
// 0 on kTerminatingState. The footers are laid out in ffv1/slices.h.
#pragma once

#include <cstdint>
#include <vector>

#include "ffv1/model.h"

namespace kest::ffv1 {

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
  std::vector<uint8_t> context_states;  // kContextSize states per context, refilled per slice
  std::vector<int32_t> sample_rows;     // three prediction rows, width + 6 each
};

}  // namespace kest::ffv1
