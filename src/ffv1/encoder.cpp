#include "ffv1/encoder.h"

#include <cstring>
#include <stdexcept>

#include "ffv1/crc32.h"
#include "ffv1/range_coder.h"
#include "ffv1/slices.h"

namespace kest::ffv1 {
namespace {

void validate(const Config& config) {
  if (config.width <= 0 || config.height <= 0) throw std::invalid_argument("FFV1: invalid frame size");
  if (config.num_h_slices <= 0 || config.num_v_slices <= 0 || config.width < config.num_h_slices ||
      config.height < config.num_v_slices) {
    throw std::invalid_argument("FFV1: invalid slice count");
  }
  if (config.context_model != 0 && config.context_model != 1) {
    throw std::invalid_argument("FFV1: context_model must be 0 or 1");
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

// Codes one row of a slice: reads its samples from `source` into the
// current prediction row while coding them, all in one run of the range
// coder.
template <bool far_neighbours>
void code_row(RangeEncoder& coder, const PredictionRows& rows, const uint16_t* source,
              const int16_t (*set_tables)[256], uint8_t* states) {
  int32_t* const current = rows.current;
  RowNeighbours<far_neighbours> neighbours(rows, set_tables);
  // The run asks for the columns in order, 0 to width - 1.
  coder.put_signed_symbols(static_cast<size_t>(rows.width), [=](size_t column) mutable {
    const ptrdiff_t x = static_cast<ptrdiff_t>(column);
    const int32_t sample = static_cast<int16_t>(source[x]);
    current[x] = sample;  // the next row's top row
    int32_t prediction;
    int32_t context = neighbours.context(x, prediction);
    neighbours.pass(sample);
    int32_t difference = sample - prediction;
    // A negative context codes the negated residual on context -c.
    const int32_t flip = context >> 31;  // 0 or -1
    context = (context ^ flip) - flip;
    difference = (difference ^ flip) - flip;
    // Folded into 16 bits: -32768..32767.
    const int32_t residual = ((difference + 32768) & 0xFFFF) - 32768;
    return RangeEncoder::Symbol{states + kContextSize * context, residual};
  });
}

}  // namespace

Encoder::Encoder(const Config& config) : config(config), quant_tables{}, context_count{} {
  validate(config);
  for (int set = 0; set < 2; ++set) {
    QuantSetBuilder builder;
    for (int table = 0; table < 5; ++table) {
      if (!builder.add_table(encoder_quant_runs(set, table), quant_tables[set][table])) {
        throw std::logic_error("FFV1: context_count > 32768");
      }
    }
    context_count[set] = builder.context_count();
  }
}

const uint8_t* Encoder::state_transition() const {
  return config.coder_type == 2 ? custom_state_transition() : default_state_transition();
}

std::vector<uint8_t> Encoder::extradata() const {
  std::vector<uint8_t> record;
  RangeEncoder coder(record);
  uint8_t state[kContextSize];
  std::memset(state, kInitialState, sizeof state);

  coder.put_symbol(state, 3, false);  // version
  coder.put_symbol(state, 4, false);  // micro_version
  coder.put_symbol(state, config.coder_type, false);
  if (config.coder_type == 2) {
    const uint8_t* custom = custom_state_transition();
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
  coder.put_symbol(state, 2, false);  // quant_table_set_count
  for (int set = 0; set < 2; ++set) {
    for (int table = 0; table < 5; ++table) put_quant_table(coder, quant_tables[set][table]);
  }
  coder.put_bit(state[0], false);     // states_coded, set 0
  coder.put_bit(state[0], false);     // states_coded, set 1
  coder.put_symbol(state, 1, false);  // ec: slice footers with CRC
  coder.put_symbol(state, 1, false);  // intra: every frame a keyframe
  coder.finish();

  const uint32_t crc = crc32_ieee(record.data(), record.size());
  for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(crc >> shift));
  return record;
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
  const SliceRect rect = slice_rect(config.width, config.height, config.num_h_slices, config.num_v_slices, sx, sy);
  const int64_t w = rect.width;
  const uint64_t slice_start = out.size();

  RangeEncoder coder(out);
  if (keyframe) {
    uint8_t keyframe_state = kInitialState;
    coder.put_bit(keyframe_state, true);
  }
  coder.set_state_transition(state_transition());

  // One cell of the grid, its plane (and the absent chroma) on the
  // configured set, progressive, aspect ratio unknown.
  const uint32_t quant_set = static_cast<uint32_t>(config.context_model);
  SliceHeader header{static_cast<uint32_t>(sx), static_cast<uint32_t>(sy), 0, 0, quant_set, quant_set, 3, 0, 1};
  uint8_t header_states[kContextSize];
  std::memset(header_states, kInitialState, sizeof header_states);
  header.for_each_field([&](uint32_t field) { coder.put_symbol(header_states, static_cast<int>(field), false); });

  context_states.assign(static_cast<size_t>(context_count[quant_set]) * kContextSize, kInitialState);
  PredictionRows rows(sample_rows, w);
  const int16_t(*set_tables)[256] = quant_tables[quant_set];
  uint8_t* states = context_states.data();

  for (int64_t r = 0; r < rect.height; ++r) {
    const uint16_t* source = frame + (rect.y0 + r) * config.width + rect.x0;
    rows.begin_row();
    if (quant_set == 0) {
      code_row<false>(coder, rows, source, set_tables, states);
    } else {
      code_row<true>(coder, rows, source, set_tables, states);
    }
    rows.end_row();
  }

  uint8_t terminating_state = kTerminatingState;
  coder.put_bit(terminating_state, false);
  coder.finish();
  append_slice_footer(out, slice_start);
}

}  // namespace kest::ffv1
