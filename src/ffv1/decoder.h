// FFV1 version 3 decoder for the streams that Encoder writes: one plane of
// 16-bit gray samples, range-coded, slices closed by a footer with a CRC. Layouts of the configuration record and of a frame are
// described in ffv1/encoder.h.
//
// The decoder reads a configuration record as an RFC 9043 decoder does (the
// custom state transition table from its differences, the quantisation
// tables from their runs) and refuses, with an "FFV1: " std::runtime_error,
// every record it cannot decode: another version or micro version, Golomb
// coding, another colour space or bit depth, chroma or transparency planes,
// coded initial states, streams without slice CRCs, or a damaged record.
//
// Other writers' streams are read too. A slice may stand anywhere in its
// frame (the keyframe bit is in whichever slice comes first) and may cover
// several cells of the slice grid: slices are found from the footers and
// placed by the position in their headers. A stream whose record says
// intra 0 may hold frames that are not keyframes; such a frame continues,
// slice by slice, from the context states that the slice at the same place
// in the frame before ended with, so it decodes only right after that frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::ffv1 {

// Checks the slices of a coded frame by their footers alone, without
// decoding: that the sizes lead from the end of the frame back to its first
// byte through at most num_h_slices x num_v_slices slices, that no error
// status is set and that every CRC holds. Returns an empty string for an
// intact frame, otherwise every problem found, separated by "; ", e.g.
// "slice 2 (column 0, row 1): CRC mismatch". A grid of 0 x 0 (a record that
// cannot be read) counts the slices from the end of the frame instead.
std::string check_frame_slices(const uint8_t* data, uint64_t size, int32_t num_h_slices, int32_t num_v_slices);

class Decoder {
 public:
  // Reads the configuration record of a stream of width x height frames.
  // std::invalid_argument for a frame size below 1 x 1; std::runtime_error
  // for a record that is damaged or describes something unsupported.
  Decoder(const uint8_t* record, uint64_t record_size, int32_t width, int32_t height);

  // Decodes one coded frame of `size` bytes into `frame_out`, width x height
  // row-major samples. Slices are found from the end of the frame through
  // their footers; every footer and CRC is checked before any sample is
  // decoded. Throws std::runtime_error naming the damaged slice, e.g.
  // "FFV1: slice 2 (column 0, row 1) is damaged: CRC mismatch" (slices are
  // numbered as they stand in the frame, column and row as in a frame of
  // one slice per grid cell); `frame_out` is then unspecified. A frame that
  // is not a keyframe fails with "FFV1: frame is not a keyframe" when the
  // record says intra 1, and with "FFV1: frame is not a keyframe and the
  // frame before it was not decoded" when there are no states to go on from.
  void decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out);

  // The quantisation set (the context model) that the first slice of a coded
  // frame codes with, read from its header without decoding samples. Throws
  // like decode_frame when the frame's footers or that header are damaged.
  int32_t frame_quant_set(const uint8_t* data, uint64_t size);

  // Whether the last frame decode_frame finished was a keyframe.
  bool last_frame_keyframe() const { return last_keyframe; }
  // The record's intra flag: 1 when every frame is a keyframe.
  int32_t intra() const { return intra_flag; }

  int32_t width() const { return frame_width; }
  int32_t height() const { return frame_height; }
  int32_t num_h_slices() const { return h_slices; }
  int32_t num_v_slices() const { return v_slices; }
  int32_t coder_type() const { return coder; }
  int32_t quant_table_set_count() const { return set_count; }

  // The transition table the slices use, read from the record.
  const uint8_t* state_transition() const { return transition; }

  // Table `table` (0..4) of quantisation set `set`, rebuilt from the record.
  const int16_t* quant_table(int set, int table) const { return quant_tables[set][table]; }
  int32_t contexts(int set) const { return context_count[set]; }

 private:
  static constexpr int kMaxQuantSets = 8;

  struct SliceSpan {
    uint64_t start;
    uint64_t size;  // range-coded bytes, footer excluded
  };

  void read_record(const uint8_t* record, uint64_t record_size);
  // Decodes the slice at `slice_index` in the frame (`label` numbers it in
  // messages), placing it by its header and marking the grid cells it
  // covers. The first slice reads the keyframe bit into `keyframe`.
  void decode_slice(const uint8_t* data, uint64_t size, int64_t slice_index, int64_t label, bool& keyframe,
                    uint16_t* frame_out);

  int32_t frame_width;
  int32_t frame_height;
  int32_t h_slices;
  int32_t v_slices;
  int32_t coder;
  int32_t set_count;
  int32_t intra_flag;
  bool last_keyframe;
  bool states_carried;  // slice_states hold the end states of a decoded frame
  uint8_t transition[256];
  int16_t quant_tables[kMaxQuantSets][5][256];
  int32_t context_count[kMaxQuantSets];
  std::vector<SliceSpan> slices;        // scratch: where the slices of a frame lie
  // 32 states per context. With intra 1 one scratch array serves every
  // slice; otherwise each grid cell keeps the states its slice ended with.
  std::vector<std::vector<uint8_t>> slice_states;
  std::vector<int32_t> slice_state_set;  // quantisation set of those states, -1: none
  std::vector<uint8_t> covered;          // scratch: grid cells a frame's slices cover
  std::vector<int32_t> sample_rows;     // scratch: three rows, slice width + 6 each
};

}  // namespace kest::ffv1
