// FFV1 version 3 decoder for the streams that Encoder writes: one plane of
// 16-bit gray samples, range-coded, slices closed by a footer with a CRC.
// Layouts of the configuration record and of a frame are described in
// ffv1/encoder.h, the footers in ffv1/slices.h.
//
// The decoder reads a configuration record as an RFC 9043 decoder does (the
// custom state transition table from its differences, the quantisation
// tables from their runs, the initial context states where the record
// carries them), and slices range-coded or in Golomb-Rice codes
// (ffv1/golomb.h). Its failures are kest::Error: of kind damaged
// for a record or frame whose bytes contradict themselves (a CRC, a size,
// a value out of range, a slice out of place), with messages that begin
// "FFV1: "; of kind unsupported for an intact record of a stream that KEST
// does not decode (another version, another sample
// depth, colour, transparency, no slice CRCs), with a
// message that says what the stream is and what KEST reads, e.g. "FFV1
// with 12-bit samples is not supported; KEST reads FFV1 version 3, 16-bit
// gray".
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
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "ffv1/golomb.h"
#include "ffv1/model.h"
#include "ffv1/range_coder.h"
#include "ffv1/slices.h"
#include "parallel/workers.h"

namespace kest::ffv1 {

// Streams of FFV1 version 0 or 1 carry no configuration record: a keyframe
// codes the stream's parameters in its own header, version first. The
// version that `frame`, the first frame of such a stream, names; -1 when it
// is no keyframe or names a version that keeps its parameters in a record.
int32_t version_in_frame_header(const uint8_t* frame, uint64_t size);

// The error, of kind unsupported, for a stream without a configuration
// record: "FFV1 version 1 is not supported; ..." where its first frame names
// the version, "FFV1 without a configuration record (version 0 or 1) is not
// supported; ..." where it does not or where there is no first frame
// (`first_frame` null, `size` 0).
Error missing_record_error(const uint8_t* first_frame, uint64_t size);

// The keyframe bit of a coded frame: the first decision of its first slice,
// which begins at the frame's first byte, read from the first two bytes
// alone (fewer when the frame is shorter). Whether the frame is intact is
// not checked; for a frame that decode_frame() accepts it is the bit the
// decoder reads.
bool keyframe_bit(const uint8_t* frame, uint64_t size);

class Decoder {
 public:
  // Reads the configuration record of a stream of width x height frames.
  // std::invalid_argument for a frame size below 1 x 1; kest::Error for a
  // record that is damaged or describes a stream KEST does not decode (an
  // empty record: missing_record_error without a frame).
  Decoder(const uint8_t* record, uint64_t record_size, int32_t width, int32_t height);

  // Decodes one coded frame of `size` bytes into `frame_out`, width x height
  // row-major samples. First the frame is checked as check_frame() checks
  // it, and the first problem found ends the decoding, e.g. "FFV1: slice 2
  // (column 0, row 1) is damaged: CRC mismatch" (damage_message); then the
  // samples are decoded, and every slice must end in its terminating bit
  // and use all its coded bytes ("FFV1: slice 0 (column 0, row 0) is
  // damaged: terminating bit is not 0"). `frame_out` is unspecified after a
  // failure. A frame that is not a keyframe, in a stream of intra 0, fails
  // with "FFV1: frame is not a keyframe and the frame before it was not
  // decoded" when there are no states to go on from. In such a stream the
  // slices of a frame keep their states for the next; a frame whose slices
  // would keep more than 256 MiB fails with an error of kind memory.
  void decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out);

  // decode_frame() that calls `slice_done(rect)` after each slice, with the
  // part of `frame_out` that the slice filled: for a caller that passes the
  // samples on while they are still in the processor's cache.
  using SliceDone = std::function<void(const SliceRect&)>;
  void decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out, const SliceDone& slice_done);

  // decode_frame() with the frame's slices decoded side by side over
  // `workers`: the same samples, and the same error, that of the first
  // slice in the frame's order that fails, after every slice has ended.
  // `slice_done` is called on the thread that decoded the slice, at once
  // for slices on different threads; each call's part of `frame_out` is its
  // own. With one thread, or one slice, it is decode_frame().
  void decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out, parallel::Workers& workers,
                    const SliceDone& slice_done);

  // Checks a coded frame without decoding a sample, in this order: the slice
  // footers (find_slices); then, where they are all intact, the keyframe
  // bit (a stream of intra 1 has only keyframes) and every slice's header:
  // that it places the slice inside the grid, over no cell that a slice
  // before it covers, with quantisation sets the record has; and last that
  // every cell of the grid is covered. Returns every problem found, none for
  // a frame that passes (describe_problems words them); the list lasts until
  // the next call. What the check sets aside grows with the frame's slices,
  // not with the cells of the grid: a frame whose slices cut the grid into
  // more than 64 blocks a slice ("661 slices cut the slice grid into 109561
  // blocks, more than 107840 can be checked") is refused without checking
  // which cells they cover.
  const std::vector<FrameProblem>& check_frame(const uint8_t* data, uint64_t size);

  // The initial states of set `set` that the record carries, kContextSize
  // per context; empty where every state starts at kInitialState.
  const std::vector<uint8_t>& initial_context_states(int set) const { return initial_states[set]; }

  // The quantisation set (the context model) that the first slice of a coded
  // frame codes with, read from its header without decoding samples. Throws
  // like decode_frame when check_frame() finds a problem.
  int32_t frame_quant_set(const uint8_t* data, uint64_t size);

  // Drops the states carried from the frame decoded last, so that a frame
  // that is not a keyframe is refused rather than decoded on from a frame
  // other than the one before it: for callers that go back or skip ahead.
  void forget_states() { states_carried = false; }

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
  // The most blocks per slice (and in all) that checking where a frame's
  // slices lie may take; see lay_out_frame().
  static constexpr uint64_t kBlocksPerSlice = 64;
  static constexpr uint64_t kMinBlocks = 65536;
  // The most context states that the slices of a frame of a stream of intra
  // 0 may keep for the frame after it: 256 slices of the largest set, over
  // 1600 of the encoder's larger one.
  static constexpr uint64_t kMaxCarriedStateBytes = uint64_t{256} * kMaxContexts * kContextSize;

  void read_record(const uint8_t* record, uint64_t record_size);
  // The states_coded bits and initial states of the record's sets, read on
  // the record's context `state`.
  void read_initial_states(RangeDecoder& decoder, uint8_t* state);
  // Finds the slices of a frame and checks them as check_frame() describes,
  // into `frame` (problems included), `keyframe` and `first_quant_set`.
  void lay_out_frame(const uint8_t* data, uint64_t size);
  // Starts decoding a slice: the keyframe bit, which only the frame's first
  // slice carries, then the transition table and the header. Returns the
  // keyframe bit (false for other slices).
  bool read_slice_start(RangeDecoder& decoder, bool first_slice, SliceHeader& header) const;
  // With intra 0: moves the states of each slice of the frame decoded last
  // to the index of the slice at its place in the frame at hand.
  // kest::Error of kind memory when they would need more than
  // kMaxCarriedStateBytes.
  void line_up_carried_states();
  // What decoding one slice writes beside the samples: the context states
  // of a stream of intra 1 (every slice starts them afresh) and three
  // prediction rows. One for each thread that decodes slices.
  struct SliceScratch;
  // Everything decode_frame() does before the slices' samples: the frame's
  // layout and checks, the states carried from the frame before.
  void start_frame(const uint8_t* data, uint64_t size);
  // Decodes the samples of the slice at `span`, the `index`-th of the frame;
  // returns where they lie in the frame.
  SliceRect decode_slice(const uint8_t* data, const SliceSpan& span, size_t index, uint16_t* frame_out,
                         SliceScratch& slice_scratch);
  // The samples of a slice after its header, range-coded or in Golomb-Rice
  // codes; `states` are the slice's, started or carried.
  void decode_range_samples(RangeDecoder& decoder, const SliceRect& rect, uint32_t quant_set, uint8_t* states,
                            uint16_t* frame_out, std::vector<int32_t>& rows_storage, int64_t from_end,
                            uint64_t size) const;
  void decode_golomb_samples(RangeDecoder& decoder, const uint8_t* slice, uint64_t size, const SliceRect& rect,
                             uint32_t quant_set, VlcState* states, uint16_t* frame_out,
                             std::vector<int32_t>& rows_storage, int64_t from_end) const;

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
  bool far_neighbours[kMaxQuantSets];  // uses_far_neighbours() of each set
  std::vector<uint8_t> initial_states[kMaxQuantSets];  // empty: kInitialState throughout
  // Scratch, refilled for every frame: its slices and problems, their
  // headers, whether it is a keyframe, the quantisation set of its first
  // slice, and the slice grid cut at the edges of its slices into blocks
  // (column_edges and row_edges, in cells), with those its slices cover.
  FrameSlices frame;
  std::vector<SliceHeader> headers;
  bool keyframe;
  int32_t first_quant_set;
  std::vector<uint32_t> column_edges;
  std::vector<uint32_t> row_edges;
  std::vector<uint8_t> covered;
  // The context states of a slice: kContextSize per context of its
  // quantisation set (-1: none yet). With intra 1 one scratch entry serves
  // every slice; otherwise slice_states holds, for each slice of the frame
  // decoded last, the states it ended with, and its first cell
  // (slice_y * num_h_slices + slice_x). lined_up and by_cell are scratch of
  // line_up_carried_states().
  // With coder_type 0 the contexts' states are VlcStates instead.
  struct SliceStates {
    uint64_t cell = 0;
    int32_t quant_set = -1;
    std::vector<uint8_t> states;
    std::vector<VlcState> vlc_states;
  };
  std::vector<SliceStates> slice_states;
  std::vector<SliceStates> lined_up;
  std::vector<std::pair<uint64_t, size_t>> by_cell;
  struct SliceScratch {
    SliceStates states;            // with intra 1
    std::vector<int32_t> rows;     // three rows, slice width + 6 each
  };
  SliceScratch scratch;              // of decode_frame() on one thread
  std::vector<SliceScratch> thread_scratch;  // of each thread of decode_frame() over workers
};

}  // namespace kest::ffv1
