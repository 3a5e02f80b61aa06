// FFV1 version 3 decoder for the streams that Encoder writes: one plane of
// 16-bit gray samples, range-coded, slices closed by a footer with a CRC,
// every frame intra. Layouts of the configuration record and of a frame are
// described in ffv1/encoder.h.
//
// The decoder reads a configuration record as an RFC 9043 decoder does (the
// custom state transition table from its differences, the quantisation
// tables from their runs) and refuses, with an "FFV1: " std::runtime_error,
// every record this system cannot have written: another version or micro
// version, Golomb coding, another colour space or bit depth, chroma or
// transparency planes, coded initial states, streams without slice CRCs or
// with inter frames, or a damaged record.
#pragma once

#include <cstdint>
#include <vector>

namespace kest::ffv1 {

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
  // "FFV1: slice 2 (column 0, row 1) is damaged: CRC mismatch"; `frame_out`
  // is then unspecified.
  void decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out);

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
  void decode_slice(const uint8_t* data, uint64_t size, int64_t slice_index, uint16_t* frame_out);

  int32_t frame_width;
  int32_t frame_height;
  int32_t h_slices;
  int32_t v_slices;
  int32_t coder;
  int32_t set_count;
  uint8_t transition[256];
  int16_t quant_tables[kMaxQuantSets][5][256];
  int32_t context_count[kMaxQuantSets];
  std::vector<SliceSpan> slices;        // scratch: where the slices of a frame lie
  std::vector<uint8_t> context_states;  // scratch: 32 states per context
  std::vector<int32_t> sample_rows;     // scratch: three rows, slice width + 6 each
};

}  // namespace kest::ffv1
