// FFV1 version 3 encoder for one plane of 16-bit gray samples (RFC 9043).
//
// Bit stream written: version 3, micro version 4, range coder (coder_type 1
// with the default state transition table, 2 with the custom one) or
// Golomb-Rice codes (coder_type 0, ffv1/golomb.h), colour space YCbCr without
// chroma or transparency planes, 16 bits per sample, two quantisation table
// sets (or kWideSetCount, ffv1/model.h), slice CRCs on, every frame intra.
//
// Configuration record (extradata(), the codec private data): range-coded on
// one 32-state context S with the default transition table throughout,
//
//     version 3 | micro_version 4 | coder_type
//     | 255 signed differences custom[i] - default[i], i = 1..255 (coder_type 2)
//     | colorspace 0 | bits 16 | chroma_planes bit 0 | log2 chroma 0, 0
//     | extra_plane bit 0 | num_h_slices - 1 | num_v_slices - 1 | 2 table sets
//     | ten quantisation tables as run lengths - 1, each on a fresh context
//       (five for each set)
//     | for each set: states_coded bit, and where it is 1 the set's initial
//       states, context after context, state k of each as its signed
//       difference from state k of the context before (128 before the
//       first), on context k of 32 contexts shared by all sets
//     | ec 1 | intra 1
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
// coded with a fresh range coder, fresh context states (kInitialState, or
// the initial states of the record) and prediction rows of zeros, so slices
// and frames never depend on each other.
// The keyframe bit is a 1 on kInitialState, coded before the slice switches to
// the transition table of its coder_type. The header is nine symbols on one
// context: sx, sy, 0, 0 (slice width and height - 1, in grid cells),
// the slice's quantisation set twice (plane and absent chroma; its place in
// the record's list of sets), context_model unless train() chose the set of
// each slice, picture_structure 3,
// sar 0 / 1. Then the samples, row by row: sample X, read as a signed 16-bit
// value, is coded as X - median(L, T, L + T - TL) folded into -32768..32767,
// on the context of its neighbours (ffv1/model.h); a negative context codes
// the negated residual on the context's magnitude. The terminating bit is a
// 0 on kTerminatingState. The footers are laid out in ffv1/slices.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ffv1/golomb.h"
#include "ffv1/model.h"
#include "ffv1/range_coder.h"

namespace kest::ffv1 {

struct Config {
  int32_t width;
  int32_t height;
  int32_t num_h_slices;
  int32_t num_v_slices;
  int32_t context_model;  // quantisation set of the slices: 0 small, 1 large (wide family: 0..7)
  int32_t coder_type;     // 1 default, 2 custom state transition table
  // What higher efforts use. The defaults write the stream described above,
  // byte for byte.
  TableSets table_sets = TableSets::classic;  // the sets the record carries
  bool states_coded = false;  // the record carries the initial states train() learns
  bool choose_sets = false;   // each slice codes with the set train() chose for it
  bool rising_states = false;  // coder_type 2 with rising_state_transition()
  // With rising_states: train() may choose open_state_transition(), and with
  // states_coded also frozen_state_transition() where its sample frames are
  // the whole stream and hold at most kTrainingSamples samples, and an
  // exponent chain (chain_state_transition()) for contexts of large residuals.
  bool choose_table = false;
  bool golomb_rice = false;    // samples in Golomb-Rice codes: the stream's coder_type is 0
};

// The effort levels: 0 codes fastest (Golomb-Rice), 1 writes the stream of a
// plain Config, higher levels code smaller and take longer. bench/README.md
// gives what each costs.
constexpr int32_t kMinEffort = 0;
constexpr int32_t kMaxEffort = 3;
constexpr int32_t kDefaultEffort = 1;

// `config` (frame size, slice grid, context model, coder type filled as for
// effort 1) set up for `effort`: std::invalid_argument "FFV1: effort must be
// 0, 1, 2 or 3" outside the levels. An encoder of the result needs train() before
// extradata() when states_coded is set.
Config effort_config(Config config, int32_t effort);

// Whether the Golomb-Rice codes of the `count` frames at `frames` (back to
// back, config's size and slices) would be read alike by decoders of both
// readings of 16-bit codes (ffv1/golomb.h): no slice ambiguous.
bool golomb_reads_alike(Config config, const uint16_t* frames, size_t count);

class Encoder {
 public:
  // Validates `config`: std::invalid_argument for a bad frame size, slice
  // count, context model or coder type (checked in that order);
  // std::logic_error if a table set would need more than 32768 contexts.
  explicit Encoder(const Config& config);

  const Config& configuration() const { return config; }

  // The transition table every slice installs after the keyframe bit: the
  // custom table for coder_type 2 (the rising one with rising_states, or the
  // open or frozen one where train() chose it, with an exponent chain laid in
  // where it chose one), the default table otherwise.
  const uint8_t* state_transition() const;

  // The coder_type the record carries: 0 with golomb_rice, else coder_type.
  int32_t stream_coder_type() const;

  // The configuration record; depends only on coder_type, the slice grid,
  // the table family and the initial states.
  std::vector<uint8_t> extradata() const;

  // Learns from `count` sample frames (back to back, width x height each)
  // what the record fixes for the whole stream, so call it before
  // extradata() and before the first frame; learning again replaces it.
  // With states_coded (and a range coder): the initial context states of
  // the sets the slices code with, from how their samples' decisions begin
  // in each slice (ffv1/training.h). With choose_sets: the set each slice
  // codes with, the one that codes that slice of the sample frames
  // smallest (of those of them that training_frames() picks for
  // kChoosingSamples), counting what a set's initial states add to the record spread
  // over `stream_frames` frames (0: a stream too long for that to count).
  // With choose_table: the transition table (see Config).
  // Without either it does nothing.
  void train(const uint16_t* frames, size_t count, size_t stream_frames = 0);

  // The states of the exponent chain (chain_state_transition()) that
  // train() laid into the transition table, kChainLength of them; nullptr
  // where it laid none. A context whose exponents code on it starts its
  // state 10 on the first.
  const uint8_t* exponent_chain() const { return chained ? chain : nullptr; }

  // The initial states of set `set`, kContextSize per context; empty while
  // the set starts every state at kInitialState.
  const std::vector<uint8_t>& initial_states(int set) const { return learned_states[set]; }

  // Takes what `other`, an encoder of the same configuration, has learned.
  void adopt_training(const Encoder& other) {
    for (int set = 0; set < kMaxQuantSets; ++set) learned_states[set] = other.learned_states[set];
    slice_sets = other.slice_sets;
    record_sets = other.record_sets;
    table = other.table;
    chained = other.chained;
    std::copy(other.chained_table, other.chained_table + 256, chained_table);
    std::copy(other.chain, other.chain + kChainLength, chain);
  }

  // Appends one coded frame of width x height row-major samples to `out`
  // (which is not cleared). Throws std::runtime_error if a slice exceeds the
  // 24-bit size of its footer; `out` is then left as it was.
  void encode_frame(const uint16_t* frame, std::vector<uint8_t>& out);

  // Appends slice (sx, sy) of `frame`, footer included; `keyframe` puts the
  // keyframe bit in front of it (encode_frame sets it on the first slice).
  void encode_slice(const uint16_t* frame, int32_t sx, int32_t sy, bool keyframe,
                    std::vector<uint8_t>& out);

  // The quantisation set slice (sx, sy) codes with: what train() chose for
  // it, else context_model.
  int32_t slice_set(int32_t sx, int32_t sy) const {
    const size_t index = static_cast<size_t>(sy) * static_cast<size_t>(config.num_h_slices) + static_cast<size_t>(sx);
    return index < slice_sets.size() ? slice_sets[index] : config.context_model;
  }

  // Number of quantisation sets in the record.
  int32_t sets() const { return set_count; }

  // Table `table` (0..4) of quantisation set `set`: 256 entries, one per
  // low byte of a neighbour difference.
  const int16_t* quant_table(int set, int table) const { return quant_tables[set][table]; }

  // Number of contexts of quantisation set `set`.
  int32_t contexts(int set) const { return context_count[set]; }

  // Golomb-Rice slices coded so far that decoders of the two readings of
  // 16-bit codes (ffv1/golomb.h) would read apart: the samples ffmpeg and
  // this library's decoder read are those coded, while a decoder that
  // follows RFC 9043 to the letter (MediaConch) reads others. 0 with the
  // range coder, which has one reading.
  uint64_t ambiguous_slices() const { return ambiguous_slices_coded; }

 private:
  // encode_slice with set `set`.
  void encode_slice_with(const uint16_t* frame, int32_t sx, int32_t sy, bool keyframe, int32_t set,
                         std::vector<uint8_t>& out);
  // The initial states of set `set` learned from the slices of `count`
  // frames; under the frozen table also what those frames' decisions cost
  // on them, in bits, where `coded_bits` is given.
  std::vector<uint8_t> learn_states(const uint16_t* frames, size_t count, int32_t set, double* coded_bits = nullptr);
  // Bytes that set `set`'s initial states add to the record.
  uint64_t states_record_size(int32_t set) const;
  // The last step of train(): `bytes[set][slice]` is what each set codes
  // each slice of the `count` sample frames that chose the sets in.
  void drop_costly_sets(const std::vector<std::vector<uint64_t>>& bytes, size_t count, size_t stream_frames);
  // The step of train() after drop_costly_sets() where the `count` sample
  // frames are a small stream whole: the frozen table, with the set that
  // suits it, where it codes them smaller.
  void try_frozen_table(const uint16_t* frames, size_t count);
  // The step of train() after that: an exponent chain for the contexts of
  // large residuals, where it codes the `choosing` frames smaller.
  void try_chain(const uint16_t* frames, size_t count, const std::vector<size_t>& choosing, size_t stream_frames);
  // The bytes slice `slice` (row-major) of the `picked` frames codes in with
  // set `set`; `scratch` holds each in turn.
  uint64_t coded_slice_size(const uint16_t* frames, const std::vector<size_t>& picked, size_t slice, int32_t set,
                            std::vector<uint8_t>& scratch);
  // The bytes the `picked` frames code in, each slice with its set, and the
  // share of the record's initial states that falls to them in a stream of
  // `stream_frames` frames (none where that is 0: a stream too long for the
  // record to count).
  uint64_t picked_size(const uint16_t* frames, const std::vector<size_t>& picked, size_t stream_frames,
                       std::vector<uint8_t>& scratch);
  // Codes the samples of a slice at `rect` with set `set`, after its header.
  void code_range_samples(RangeEncoder& coder, const uint16_t* frame, const SliceRect& rect, int32_t set);
  void code_golomb_samples(BitWriter& bits, const uint16_t* frame, const SliceRect& rect, int32_t set);

  Config config;
  int32_t set_count;
  int16_t quant_tables[kMaxQuantSets][5][256];
  int32_t context_count[kMaxQuantSets];
  bool far_neighbours[kMaxQuantSets];
  std::vector<uint8_t> learned_states[kMaxQuantSets];  // empty: kInitialState throughout
  std::vector<uint8_t> context_states;  // kContextSize states per context, refilled per slice
  std::vector<VlcState> vlc_states;     // one per context, refilled per slice (coder_type 0)
  std::vector<int32_t> sample_rows;     // three prediction rows, width + 6 each
  std::vector<int32_t> slice_sets;      // the set of each slice, row-major; empty: context_model
  std::vector<int32_t> record_sets;     // the sets the record carries, in order; slice headers index it
  // The transition table under rising_states, as train() chose it.
  enum class Table : uint8_t { rising, open, frozen };
  Table table = Table::rising;
  // With `chained`, the table state_transition() gives: `table`'s with an
  // exponent chain laid in.
  bool chained = false;
  uint8_t chained_table[256] = {};
  uint8_t chain[kChainLength] = {};  // its states, step by step
  uint64_t ambiguous_slices_coded = 0;
};

}  // namespace kest::ffv1
