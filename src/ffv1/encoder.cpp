#include "ffv1/encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "ffv1/crc32.h"
#include "ffv1/range_coder.h"
#include "ffv1/slices.h"
#include "ffv1/training.h"

namespace kest::ffv1 {
namespace {

void validate(const Config& config) {
  if (config.width <= 0 || config.height <= 0) throw std::invalid_argument("FFV1: invalid frame size");
  if (config.num_h_slices <= 0 || config.num_v_slices <= 0 || config.width < config.num_h_slices ||
      config.height < config.num_v_slices) {
    throw std::invalid_argument("FFV1: invalid slice count");
  }
  if (config.table_sets != TableSets::classic && config.table_sets != TableSets::wide) {
    throw std::invalid_argument("FFV1: table_sets must be classic or wide");
  }
  if (config.table_sets == TableSets::classic && config.context_model != 0 && config.context_model != 1) {
    throw std::invalid_argument("FFV1: context_model must be 0 or 1");
  }
  if (config.table_sets == TableSets::wide && (config.context_model < 0 || config.context_model >= kWideSetCount)) {
    throw std::invalid_argument("FFV1: context_model must be 0 to 7 with the wide table sets");
  }
  if (config.coder_type != 1 && config.coder_type != 2) {
    throw std::invalid_argument("FFV1: coder_type must be 1 or 2");
  }
}

// Writes entries 0..127 of a quantisation table as its runs of equal values,
// each as its length - 1, on a fresh context.
void put_quant_table(RangeEncoder& coder, const int16_t table[256]) {
  uint8_t context[kContextSize];
  std::memset(context, kInitialState, sizeof context);
  int run_start = 0;
  for (int i = 1; i <= kQuantRunEntries; ++i) {
    if (i == kQuantRunEntries || table[i] != table[run_start]) {
      coder.put_symbol(context, i - run_start - 1, false);
      run_start = i;
    }
  }
}

// Writes a set's initial states: state k of each context as its difference
// from state k of the context before (kInitialState before the first), on
// context k of `differences` (which all sets share), the difference of
// least magnitude that gives the state modulo 256.
void put_initial_states(RangeEncoder& coder, const std::vector<uint8_t>& states,
                        uint8_t differences[kContextSize][kContextSize]) {
  for (size_t slot = 0; slot < states.size(); ++slot) {
    const int before = slot < kContextSize ? kInitialState : states[slot - kContextSize];
    const int difference = static_cast<int8_t>(static_cast<uint8_t>(states[slot] - before));
    coder.put_symbol(differences[slot % kContextSize], difference, true);
  }
}

// The residual of a sample against its prediction, negated where the
// context is negative (which codes on the context's magnitude), folded into
// -32768..32767; `context` becomes its magnitude.
inline int32_t residual_of(int32_t sample, int32_t prediction, int32_t& context) {
  const int32_t flip = context >> 31;  // 0 or -1
  context = (context ^ flip) - flip;
  const int32_t difference = ((sample - prediction) ^ flip) - flip;
  return ((difference + 32768) & 0xFFFF) - 32768;
}

// Codes one row of a slice: reads its samples from `source` into the
// current prediction row while coding them, all in one run of the range
// coder.
template <bool far_neighbours>
void code_row(RangeEncoder& coder, const PredictionRows& rows, const uint16_t* source,
              const int16_t (*set_tables)[256], uint8_t* states, int64_t columns) {
  int32_t* const current = rows.current;
  RowNeighbours<far_neighbours> neighbours(rows, set_tables);
  // The run asks for the columns in order, 0 to columns - 1.
  coder.put_signed_symbols(static_cast<size_t>(columns), [=](size_t column) mutable {
    const ptrdiff_t x = static_cast<ptrdiff_t>(column);
    const int32_t sample = static_cast<int16_t>(source[x]);
    current[x] = sample;  // the next row's top row
    int32_t prediction;
    int32_t context = neighbours.context(x, prediction);
    neighbours.pass(sample);
    const int32_t residual = residual_of(sample, prediction, context);
    return RangeEncoder::Symbol{states + kContextSize * context, residual};
  });
}

// Whether the `width` samples at `source` are all one value, which goes to
// `value`.
bool constant_row(const uint16_t* source, int64_t width, uint16_t& value) {
  value = source[0];
  for (int64_t x = 1; x < width; ++x) {
    if (source[x] != value) return false;
  }
  return true;
}

// Calls take(context, residual) for every sample of one row, in order, and
// fills the current prediction row.
template <bool far_neighbours, class Take>
inline void walk_row(const PredictionRows& rows, const uint16_t* source, const int16_t (*set_tables)[256],
                     Take&& take) {
  int32_t* const current = rows.current;
  RowNeighbours<far_neighbours> neighbours(rows, set_tables);
  for (ptrdiff_t x = 0; x < rows.width; ++x) {
    const int32_t sample = static_cast<int16_t>(source[x]);
    current[x] = sample;
    int32_t prediction;
    int32_t context = neighbours.context(x, prediction);
    neighbours.pass(sample);
    const int32_t residual = residual_of(sample, prediction, context);
    take(context, residual);
  }
}

// Whether the median prediction from L, T and TL, taken as signed 16-bit
// values, is another sample than the one from them taken as unsigned. It
// is the same where all three lie in one half of the range, as the order of
// the three and the gradient then do not change.
inline bool prediction_takes_sign(int32_t left, int32_t top, int32_t top_left) {
  if (((left ^ top) | (left ^ top_left)) >= 0) return false;
  const int32_t as_signed = median_prediction(left, top, top_left);
  const int32_t as_unsigned = median_prediction(left & 0xFFFF, top & 0xFFFF, top_left & 0xFFFF);
  return ((as_signed - as_unsigned) & 0xFFFF) != 0;
}

// Codes one row in Golomb-Rice mode (ffv1/golomb.h): residuals on their
// contexts' states, runs of 0 where the context is 0. Returns whether
// decoders of the two readings would read the row apart, as far as the
// prediction goes; the error sums go into `sums` (put_vlc_symbol).
template <bool far_neighbours>
bool golomb_row(BitWriter& bits, const PredictionRows& rows, const uint16_t* source,
                const int16_t (*set_tables)[256], VlcState* states, int& run_index, uint32_t& sums) {
  bool run_mode = false;
  uint32_t run_count = 0;
  bool signed_prediction = false;
  const int32_t* const current = rows.current;
  const int32_t* const top = rows.top;
  ptrdiff_t x = 0;
  walk_row<far_neighbours>(rows, source, set_tables, [&](int32_t context, int32_t residual) {
    signed_prediction |= prediction_takes_sign(current[x - 1], top[x], top[x - 1]);
    ++x;
    if (context == 0) run_mode = true;
    if (run_mode) {
      if (residual == 0) {
        ++run_count;
        return;
      }
      while (run_index < kMaxRunIndex && run_count >= (1u << kLog2Run[run_index])) {
        run_count -= 1u << kLog2Run[run_index];
        ++run_index;
        bits.put(1, 1);
      }
      bits.put(run_count, 1 + kLog2Run[run_index]);
      if (run_index > 0) --run_index;
      run_count = 0;
      run_mode = false;
      if (residual > 0) --residual;
    }
    put_vlc_symbol(bits, states[context], residual, sums);
  });
  if (run_mode) {
    while (run_index < kMaxRunIndex && run_count >= (1u << kLog2Run[run_index])) {
      run_count -= 1u << kLog2Run[run_index];
      ++run_index;
      bits.put(1, 1);
    }
    if (run_count > 0) bits.put(1, 1);
  }
  return signed_prediction;
}

// Walks the rows of the slice at `rect` of `frame` with set `set`, calling
// take(context, residual) for each sample.
template <class Take>
void walk_slice(const uint16_t* frame, int32_t frame_width, const SliceRect& rect, const int16_t (*set_tables)[256],
                bool far_neighbours, std::vector<int32_t>& sample_rows, Take&& take) {
  PredictionRows rows(sample_rows, rect.width);
  for (int64_t r = 0; r < rect.height; ++r) {
    const uint16_t* source = frame + (rect.y0 + r) * frame_width + rect.x0;
    rows.begin_row();
    if (far_neighbours) {
      walk_row<true>(rows, source, set_tables, take);
    } else {
      walk_row<false>(rows, source, set_tables, take);
    }
    rows.end_row();
  }
}

// Calls `visit(frame, rect, sx, sy)` for every slice of the `count` frames
// at `frames` (back to back, `config`'s size), frame by frame and row-major.
template <class Visit>
void for_each_slice(const Config& config, const uint16_t* frames, size_t count, Visit visit) {
  const size_t frame_size = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
  for (size_t f = 0; f < count; ++f) {
    for (int32_t sy = 0; sy < config.num_v_slices; ++sy) {
      for (int32_t sx = 0; sx < config.num_h_slices; ++sx) {
        visit(frames + f * frame_size,
              slice_rect(config.width, config.height, config.num_h_slices, config.num_v_slices, sx, sy), sx, sy);
      }
    }
  }
}

}  // namespace

Config effort_config(Config config, int32_t effort) {
  if (effort < kMinEffort || effort > kMaxEffort) throw std::invalid_argument("FFV1: effort must be 0, 1, 2 or 3");
  switch (effort) {
    case 0:
      config.golomb_rice = true;
      break;
    case 2:
    case 3:
      config.coder_type = 2;
      config.table_sets = TableSets::wide;
      config.choose_sets = true;
      config.rising_states = true;
      config.choose_table = true;
      // Coded initial states only at the top level: MediaConch 23.03 misreads
      // the slices of any record that carries them (ffmpeg's two-pass files
      // too), so the levels below keep to what every checker reads.
      config.states_coded = effort == 3;
      break;
    default:
      break;
  }
  return config;
}

bool golomb_reads_alike(Config config, const uint16_t* frames, size_t count) {
  config.golomb_rice = true;
  Encoder encoder(config);
  const size_t samples = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
  std::vector<uint8_t> scratch;
  // Slice by slice, to stop at the first that would be read two ways.
  for (size_t k = 0; k < count; ++k) {
    for (int32_t sy = 0; sy < config.num_v_slices; ++sy) {
      for (int32_t sx = 0; sx < config.num_h_slices; ++sx) {
        scratch.clear();
        encoder.encode_slice(frames + k * samples, sx, sy, sx == 0 && sy == 0, scratch);
        if (encoder.ambiguous_slices() > 0) return false;
      }
    }
  }
  return true;
}

Encoder::Encoder(const Config& config)
    : config(config), set_count(0), quant_tables{}, context_count{}, far_neighbours{} {
  validate(config);
  set_count = quant_set_count(config.table_sets);
  for (int set = 0; set < set_count; ++set) record_sets.push_back(set);
  for (int set = 0; set < set_count; ++set) {
    QuantSetBuilder builder;
    for (int table = 0; table < 5; ++table) {
      if (!builder.add_table(quant_runs(config.table_sets, set, table), quant_tables[set][table])) {
        throw std::logic_error("FFV1: context_count > 32768");
      }
    }
    context_count[set] = builder.context_count();
    far_neighbours[set] = uses_far_neighbours(quant_tables[set]);
  }
}

int32_t Encoder::stream_coder_type() const { return config.golomb_rice ? 0 : config.coder_type; }

const uint8_t* Encoder::state_transition() const {
  if (stream_coder_type() != 2) return default_state_transition();
  if (!config.rising_states) return custom_state_transition();
  if (chained) return chained_table;
  switch (table) {
    case Table::open:
      return open_state_transition();
    case Table::frozen:
      return frozen_state_transition();
    default:
      return rising_state_transition();
  }
}

std::vector<uint8_t> Encoder::extradata() const {
  std::vector<uint8_t> record;
  RangeEncoder coder(record);
  uint8_t state[kContextSize];
  std::memset(state, kInitialState, sizeof state);

  coder.put_symbol(state, 3, false);  // version
  coder.put_symbol(state, 4, false);  // micro_version
  coder.put_symbol(state, stream_coder_type(), false);
  if (stream_coder_type() == 2) {
    const uint8_t* custom = state_transition();
    const uint8_t* standard = default_state_transition();
    for (int i = 1; i < 256; ++i) coder.put_symbol(state, custom[i] - standard[i], true);
  }
  coder.put_symbol(state, 0, false);   // colorspace_type: YCbCr
  coder.put_symbol(state, 16, false);  // bits_per_raw_sample
  coder.put_bit(state[0], false);      // chroma_planes
  coder.put_symbol(state, 0, false);   // log2_h_chroma_subsample
  coder.put_symbol(state, 0, false);   // log2_v_chroma_subsample
  coder.put_bit(state[0], false);      // extra_plane
  coder.put_symbol(state, config.num_h_slices - 1, false);
  coder.put_symbol(state, config.num_v_slices - 1, false);
  coder.put_symbol(state, static_cast<int>(record_sets.size()), false);  // quant_table_set_count
  for (const int32_t set : record_sets) {
    for (int table = 0; table < 5; ++table) put_quant_table(coder, quant_tables[set][table]);
  }
  uint8_t differences[kContextSize][kContextSize];
  std::memset(differences, kInitialState, sizeof differences);
  for (const int32_t set : record_sets) {
    const bool coded = config.states_coded && !learned_states[set].empty();
    coder.put_bit(state[0], coded);  // states_coded
    if (coded) put_initial_states(coder, learned_states[set], differences);
  }
  coder.put_symbol(state, 1, false);  // ec: slice footers with CRC
  coder.put_symbol(state, 1, false);  // intra: every frame a keyframe
  coder.finish();

  const uint32_t crc = crc32_ieee(record.data(), record.size());
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(crc >> shift));
  return record;
}

std::vector<uint8_t> Encoder::learn_states(const uint16_t* frames, size_t count, int32_t set, double* coded_bits) {
  StateTrainer trainer(context_count[set], table == Table::frozen);
  for_each_slice(config, frames, count, [&](const uint16_t* frame, const SliceRect& rect, int32_t, int32_t) {
    walk_slice(frame, config.width, rect, quant_tables[set], far_neighbours[set], sample_rows,
               [&trainer](int32_t context, int32_t residual) { trainer.observe(context, residual); });
    trainer.end_slice();
  });
  std::vector<uint8_t> states = trainer.settle(state_transition());
  if (coded_bits) *coded_bits = trainer.coded_bits();
  return states;
}

uint64_t Encoder::states_record_size(int32_t set) const {
  if (!config.states_coded || learned_states[set].empty()) return 0;
  std::vector<uint8_t> bytes;
  RangeEncoder coder(bytes);
  uint8_t differences[kContextSize][kContextSize];
  std::memset(differences, kInitialState, sizeof differences);
  put_initial_states(coder, learned_states[set], differences);
  return coder.finish();
}

void Encoder::train(const uint16_t* frames, size_t count, size_t stream_frames) {
  const bool learn = config.states_coded && !config.golomb_rice;
  for (std::vector<uint8_t>& states : learned_states) states.clear();
  table = Table::rising;
  chained = false;
  slice_sets.clear();
  record_sets.clear();
  for (int set = 0; set < set_count; ++set) record_sets.push_back(set);
  if (!config.choose_sets) {
    if (learn) learned_states[config.context_model] = learn_states(frames, count, config.context_model);
    return;
  }
  // Every set codes every slice of the sample frames that choose (spread
  // over them, kChoosingSamples samples), from states of kInitialState;
  // each slice takes the set that codes it smallest. Then the sets in use
  // learn their initial states from all the sample frames, and those whose
  // states do not pay for their place in the record drop out.
  const size_t slices = static_cast<size_t>(config.num_h_slices) * static_cast<size_t>(config.num_v_slices);
  const size_t frame_size = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
  const std::vector<size_t> choosing = training_frames(count, frame_size, kChoosingSamples);
  std::vector<uint8_t> scratch;
  // The bytes slice `slice` of the choosing frames codes in with set `set`.
  const auto coded_size = [&](size_t slice, int32_t set) {
    return coded_slice_size(frames, choosing, slice, set, scratch);
  };
  std::vector<std::vector<uint64_t>> bytes(static_cast<size_t>(set_count), std::vector<uint64_t>(slices, 0));
  for (int32_t set = 0; set < set_count; ++set) {
    for (size_t slice = 0; slice < slices; ++slice) bytes[set][slice] = coded_size(slice, set);
  }
  // Before the states are learned, what they will add to the record is
  // guessed from the set's size: about a quarter of a byte a context.
  const auto guessed_record = [&](int32_t set) {
    if (stream_frames == 0 || !learn) return uint64_t{0};
    return uint64_t(context_count[set]) / 4 * choosing.size() / stream_frames / slices;
  };
  slice_sets.assign(slices, config.context_model);
  for (size_t slice = 0; slice < slices; ++slice) {
    for (int32_t set = 0; set < set_count; ++set) {
      const int32_t best = slice_sets[slice];
      if (bytes[set][slice] + guessed_record(set) < bytes[best][slice] + guessed_record(best)) {
        slice_sets[slice] = set;
      }
    }
  }
  // The open table where it codes the choosing frames smaller, each slice
  // on its set (a flat area, whose zero flags it lets go on up past state
  // 242).
  if (config.choose_table && config.rising_states && stream_coder_type() == 2) {
    uint64_t coded[2] = {0, 0};
    for (const bool open : {false, true}) {
      table = open ? Table::open : Table::rising;
      for (size_t slice = 0; slice < slices; ++slice) coded[open] += coded_size(slice, slice_sets[slice]);
    }
    table = coded[1] < coded[0] ? Table::open : Table::rising;
  }
  if (learn) {
    std::vector<bool> in_use(static_cast<size_t>(set_count), false);
    for (const int32_t set : slice_sets) in_use[static_cast<size_t>(set)] = true;
    for (int32_t set = 0; set < set_count; ++set) {
      if (in_use[static_cast<size_t>(set)]) learned_states[set] = learn_states(frames, count, set);
    }
    drop_costly_sets(bytes, choosing.size(), stream_frames);
    // A small stream learned whole may take the frozen table (trying it
    // walks the stream once for each set and codes it twice, which only a
    // small one can afford).
    if (config.choose_table && stream_frames > 0 && count == stream_frames && count * frame_size <= kTrainingSamples) {
      try_frozen_table(frames, count);
    }
    // Contexts of large residuals may code their exponents on a chain of
    // states; only a starting state puts a context there, so only where
    // the record carries them.
    if (config.choose_table) try_chain(frames, count, choosing, stream_frames);
  }
  // The record carries only the sets in use, in the family's order.
  record_sets.clear();
  for (int32_t set = 0; set < set_count; ++set) {
    if (std::find(slice_sets.begin(), slice_sets.end(), set) != slice_sets.end()) record_sets.push_back(set);
  }
}

uint64_t Encoder::coded_slice_size(const uint16_t* frames, const std::vector<size_t>& picked, size_t slice,
                                   int32_t set, std::vector<uint8_t>& scratch) {
  const size_t frame_size = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
  const int32_t sx = static_cast<int32_t>(slice % static_cast<size_t>(config.num_h_slices));
  const int32_t sy = static_cast<int32_t>(slice / static_cast<size_t>(config.num_h_slices));
  uint64_t size = 0;
  for (const size_t f : picked) {
    scratch.clear();
    encode_slice_with(frames + f * frame_size, sx, sy, slice == 0, set, scratch);
    size += scratch.size();
  }
  return size;
}

uint64_t Encoder::picked_size(const uint16_t* frames, const std::vector<size_t>& picked, size_t stream_frames,
                              std::vector<uint8_t>& scratch) {
  uint64_t size = 0;
  for (size_t slice = 0; slice < slice_sets.size(); ++slice) {
    size += coded_slice_size(frames, picked, slice, slice_sets[slice], scratch);
  }
  if (stream_frames > 0) {
    for (int32_t set = 0; set < set_count; ++set) size += states_record_size(set) * picked.size() / stream_frames;
  }
  return size;
}

// The contexts whose exponents the chain trainer finds cheaper on an
// exponent chain start on one laid into the table train() chose; the rest
// keep their states, moved off the chain's where they stood on them. Trying
// it codes the choosing frames twice more, so only a chain that saves at
// least a hundredth of a bit a sample of the sample frames is tried, and it
// is kept only where it codes the choosing frames smaller, what the record's
// states add included.
void Encoder::try_chain(const uint16_t* frames, size_t count, const std::vector<size_t>& choosing,
                        size_t stream_frames) {
  ChainTrainer trainer(context_count, set_count);
  for_each_slice(config, frames, count, [&](const uint16_t* frame, const SliceRect& rect, int32_t sx, int32_t sy) {
    const int32_t set = slice_set(sx, sy);
    walk_slice(frame, config.width, rect, quant_tables[set], far_neighbours[set], sample_rows,
               [&trainer, set](int32_t context, int32_t residual) { trainer.observe(set, context, residual); });
  });
  const ChainTrainer::Chain learned = trainer.settle();
  const size_t frame_size = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
  if (learned.saved_bits < 0.01 * static_cast<double>(count * frame_size)) return;

  std::vector<uint8_t> scratch;
  const auto choosing_size = [&] { return picked_size(frames, choosing, stream_frames, scratch); };
  const uint64_t unchained_size = choosing_size();
  std::vector<uint8_t> unchained_states[kMaxQuantSets];
  for (int32_t set = 0; set < set_count; ++set) unchained_states[set] = learned_states[set];

  chain_state_transition(state_transition(), learned.wanted, kChainLength, chain, chained_table);
  bool on_chain[256] = {};
  for (const uint8_t state : chain) on_chain[state] = on_chain[256 - state] = true;
  const auto off_chain = [&on_chain](uint8_t state) {
    for (int d = 1; on_chain[state]; ++d) {
      if (state + d <= 255 && !on_chain[state + d]) return static_cast<uint8_t>(state + d);
      if (state - d >= 1 && !on_chain[state - d]) return static_cast<uint8_t>(state - d);
    }
    return state;
  };
  for (int32_t set = 0; set < set_count; ++set) {
    std::vector<uint8_t>& states = learned_states[set];
    for (size_t slot = 0; slot < states.size(); ++slot) {
      const size_t context = slot / kContextSize;
      const bool joins = slot % kContextSize == 10 && learned.joins[static_cast<size_t>(set)][context];
      states[slot] = joins ? chain[0] : off_chain(states[slot]);
    }
  }
  chained = true;
  if (choosing_size() < unchained_size) return;
  chained = false;
  for (int32_t set = 0; set < set_count; ++set) learned_states[set].swap(unchained_states[set]);
}

// Where the sample frames are the whole stream, states learned from them
// under the frozen table are a static model of exactly what is coded. Each
// set of the family in turn learns its states under that table for every
// slice, which also tells what the stream's decisions would cost on them;
// the cheapest, record states included, is coded in full and replaces the
// adaptive table and its sets where it codes the stream smaller.
void Encoder::try_frozen_table(const uint16_t* frames, size_t count) {
  const size_t slices = slice_sets.size();
  std::vector<size_t> all(count);
  for (size_t f = 0; f < count; ++f) all[f] = f;
  std::vector<uint8_t> scratch;
  const auto stream_size = [&] { return picked_size(frames, all, count, scratch); };
  const uint64_t adaptive_size = stream_size();
  const Table adaptive = table;
  const std::vector<int32_t> adaptive_sets = slice_sets;
  std::vector<uint8_t> adaptive_states[kMaxQuantSets];
  for (int32_t set = 0; set < set_count; ++set) adaptive_states[set].swap(learned_states[set]);

  table = Table::frozen;
  double best_bytes = 0;
  int32_t best_set = -1;
  std::vector<uint8_t> best_states;
  for (int32_t set = 0; set < set_count; ++set) {
    double bits = 0;
    learned_states[set] = learn_states(frames, count, set, &bits);
    const double bytes = bits / 8 + static_cast<double>(states_record_size(set));
    if (best_set < 0 || bytes < best_bytes) {
      best_bytes = bytes;
      best_set = set;
      best_states.swap(learned_states[set]);
    }
    learned_states[set].clear();
  }
  learned_states[best_set].swap(best_states);
  slice_sets.assign(slices, best_set);
  if (stream_size() < adaptive_size) return;

  table = adaptive;
  slice_sets = adaptive_sets;
  for (int32_t set = 0; set < set_count; ++set) learned_states[set].swap(adaptive_states[set]);
}

// A set's initial states cost the record their bytes once; spread over the
// stream's frames, they are weighed against what the set saves its slices
// over their next best set in use. A set that does not pay drops out, its
// slices move, and the rest are weighed again.
void Encoder::drop_costly_sets(const std::vector<std::vector<uint64_t>>& bytes, size_t count,
                               size_t stream_frames) {
  const size_t slices = slice_sets.size();
  std::vector<bool> in_use(static_cast<size_t>(set_count), false);
  for (const int32_t set : slice_sets) in_use[static_cast<size_t>(set)] = true;
  std::vector<int32_t> moved_to(slices);
  for (bool dropped = stream_frames > 0; dropped;) {
    dropped = false;
    for (int32_t set = 0; set < set_count && !dropped; ++set) {
      if (!in_use[static_cast<size_t>(set)]) continue;
      uint64_t kept = 0;
      uint64_t moved = 0;
      bool movable = true;
      for (size_t slice = 0; slice < slices && movable; ++slice) {
        moved_to[slice] = slice_sets[slice];
        if (slice_sets[slice] != set) continue;
        int32_t next = -1;
        for (int32_t other = 0; other < set_count; ++other) {
          if (other != set && in_use[static_cast<size_t>(other)] &&
              (next < 0 || bytes[other][slice] < bytes[next][slice])) {
            next = other;
          }
        }
        movable = next >= 0;
        moved_to[slice] = next;
        kept += bytes[set][slice];
        moved += next >= 0 ? bytes[next][slice] : 0;
      }
      const uint64_t record = states_record_size(set) * count / stream_frames;
      if (!movable || moved >= kept + record) continue;
      slice_sets = moved_to;
      in_use[static_cast<size_t>(set)] = false;
      dropped = true;
    }
  }
  for (int32_t set = 0; set < set_count; ++set) {
    if (!in_use[static_cast<size_t>(set)]) learned_states[set].clear();
  }
}

void Encoder::encode_frame(const uint16_t* frame, std::vector<uint8_t>& out) {
  // A failed frame takes its slices out again, so that `out` never ends in a
  // partial frame.
  const size_t frame_start = out.size();
  try {
    for (int32_t sy = 0; sy < config.num_v_slices; ++sy) {
      for (int32_t sx = 0; sx < config.num_h_slices; ++sx) encode_slice(frame, sx, sy, sx == 0 && sy == 0, out);
    }
  } catch (...) {
    out.resize(frame_start);
    throw;
  }
}

void Encoder::encode_slice(const uint16_t* frame, int32_t sx, int32_t sy, bool keyframe,
                           std::vector<uint8_t>& out) {
  encode_slice_with(frame, sx, sy, keyframe, slice_set(sx, sy), out);
}

void Encoder::encode_slice_with(const uint16_t* frame, int32_t sx, int32_t sy, bool keyframe, int32_t set,
                                std::vector<uint8_t>& out) {
  const SliceRect rect = slice_rect(config.width, config.height, config.num_h_slices, config.num_v_slices, sx, sy);
  const uint64_t slice_start = out.size();

  RangeEncoder coder(out);
  if (keyframe) {
    uint8_t keyframe_state = kInitialState;
    coder.put_bit(keyframe_state, true);
  }
  coder.set_state_transition(state_transition());

  // One cell of the grid, its plane (and the absent chroma) on the slice's
  // set, progressive, aspect ratio unknown.
  const uint32_t quant_set =
      static_cast<uint32_t>(std::find(record_sets.begin(), record_sets.end(), set) - record_sets.begin());
  SliceHeader header{static_cast<uint32_t>(sx), static_cast<uint32_t>(sy), 0, 0, quant_set, quant_set, 3, 0, 1};
  uint8_t header_states[kContextSize];
  std::memset(header_states, kInitialState, sizeof header_states);
  header.for_each_field([&](uint32_t field) { coder.put_symbol(header_states, static_cast<int>(field), false); });

  if (config.golomb_rice) {
    // The header's coder ends in the sentinel bit; the bits follow it.
    uint8_t sentinel_state = kTerminatingState;
    coder.put_bit(sentinel_state, false);
    coder.finish();
    BitWriter bits(out);
    code_golomb_samples(bits, frame, rect, set);
    bits.finish();
  } else {
    code_range_samples(coder, frame, rect, set);
    uint8_t terminating_state = kTerminatingState;
    coder.put_bit(terminating_state, false);
    coder.finish();
  }
  append_slice_footer(out, slice_start);
}

// A row of one value below rows of that same value is flat past its first
// column: every neighbour of such a sample is the sample itself, so its
// context is 0 and its residual 0, and the row's run of them is coded by
// put_zeros without a look at the neighbours. The rows above the slice
// count as rows of 0; sets that look two rows up need two such rows above.
void Encoder::code_range_samples(RangeEncoder& coder, const uint16_t* frame, const SliceRect& rect, int32_t set) {
  const size_t state_bytes = static_cast<size_t>(context_count[set]) * kContextSize;
  if (learned_states[set].size() == state_bytes && config.states_coded) {
    context_states.assign(learned_states[set].begin(), learned_states[set].end());
  } else {
    context_states.assign(state_bytes, kInitialState);
  }
  PredictionRows rows(sample_rows, rect.width);
  const int16_t(*set_tables)[256] = quant_tables[set];
  uint8_t* states = context_states.data();
  const int64_t flat_rows_needed = far_neighbours[set] ? 2 : 1;
  constexpr int64_t kEdgeColumns = 1;  // LL and TL of the first column lie past the slice's edge
  uint16_t flat_value = 0;
  int64_t flat_rows = 2;  // rows of flat_value right above the current row
  for (int64_t r = 0; r < rect.height; ++r) {
    const uint16_t* source = frame + (rect.y0 + r) * config.width + rect.x0;
    uint16_t value;
    const bool constant = constant_row(source, rect.width, value);
    const bool flat = constant && value == flat_value && flat_rows >= flat_rows_needed && rect.width > kEdgeColumns;
    const int64_t columns = flat ? kEdgeColumns : rect.width;
    rows.begin_row();
    if (far_neighbours[set]) {
      code_row<true>(coder, rows, source, set_tables, states, columns);
    } else {
      code_row<false>(coder, rows, source, set_tables, states, columns);
    }
    if (flat) {
      std::fill(rows.current + kEdgeColumns, rows.current + rect.width, static_cast<int16_t>(value));
      coder.put_zeros(states, static_cast<size_t>(rect.width - kEdgeColumns));  // context 0
    }
    rows.end_row();
    flat_rows = !constant ? 0 : (flat_rows > 0 && value == flat_value ? flat_rows + 1 : 1);
    flat_value = value;
  }
}

void Encoder::code_golomb_samples(BitWriter& bits, const uint16_t* frame, const SliceRect& rect, int32_t set) {
  vlc_states.assign(static_cast<size_t>(context_count[set]), kInitialVlcState);
  PredictionRows rows(sample_rows, rect.width);
  const int16_t(*set_tables)[256] = quant_tables[set];
  VlcState* states = vlc_states.data();
  int run_index = 0;
  bool signed_prediction = false;
  uint32_t sums = 0;
  for (int64_t r = 0; r < rect.height; ++r) {
    const uint16_t* source = frame + (rect.y0 + r) * config.width + rect.x0;
    bits.reserve(static_cast<size_t>(rect.width) * 8 + 16);
    rows.begin_row();
    if (far_neighbours[set]) {
      signed_prediction |= golomb_row<true>(bits, rows, source, set_tables, states, run_index, sums);
    } else {
      signed_prediction |= golomb_row<false>(bits, rows, source, set_tables, states, run_index, sums);
    }
    rows.end_row();
  }
  if (signed_prediction || sums > 0xFFFF) ++ambiguous_slices_coded;
}

}  // namespace kest::ffv1
