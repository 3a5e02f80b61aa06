// Streams for the decoder's tests, written field by field: configuration
// records (RecordFields, whose defaults give the encoder's record; initial
// states written without folding their differences into a byte) and
// slices of one sample that carry their context states from frame to frame
// (carried_slice), as a stream of intra 0 does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ffv1/crc32.h"
#include "ffv1/model.h"
#include "ffv1/range_coder.h"
#include "ffv1/slices.h"

namespace kest::test {

using kest::ffv1::RangeEncoder;

// The five tables of quantisation set `set` of the encoder, as run lengths.
inline std::vector<std::vector<int>> encoder_set(int set) {
  std::vector<std::vector<int>> tables;
  for (int table = 0; table < 5; ++table) {
    const kest::ffv1::QuantRuns runs = kest::ffv1::encoder_quant_runs(set, table);
    tables.emplace_back(runs.lengths, runs.lengths + runs.count);
  }
  return tables;
}

struct RecordFields {
  uint32_t version = 3;
  uint32_t micro_version = 4;
  uint32_t coder_type = 1;
  int first_delta_offset = 0;  // added to the first state transition difference
  const uint8_t* transition = kest::ffv1::custom_state_transition();  // written with coder_type 2
  uint32_t colorspace = 0;
  uint32_t bits = 16;
  bool chroma_planes = false;
  uint32_t log2_h_chroma = 0;
  uint32_t log2_v_chroma = 0;
  bool extra_plane = false;
  uint32_t h_slices_minus1 = 0;
  uint32_t v_slices_minus1 = 0;
  std::vector<std::vector<std::vector<int>>> sets = {encoder_set(0), encoder_set(1)};  // run lengths
  // Per set, its initial context states, 32 per context (empty or missing:
  // states_coded 0), each written as its difference from the context
  // before plus `state_delta_offset`.
  std::vector<std::vector<uint8_t>> initial_states;
  int state_delta_offset = 0;
  uint32_t ec = 1;
  uint32_t intra = 1;

  std::vector<uint8_t> write() const {
    std::vector<uint8_t> record;
    RangeEncoder coder(record);
    uint8_t state[32];
    std::memset(state, 128, sizeof state);
    coder.put_symbol(state, static_cast<int>(version), false);
    coder.put_symbol(state, static_cast<int>(micro_version), false);
    coder.put_symbol(state, static_cast<int>(coder_type), false);
    if (coder_type > 1) {
      for (int i = 1; i < 256; ++i) {
        const int delta = transition[i] - kest::ffv1::default_state_transition()[i];
        coder.put_symbol(state, delta + (i == 1 ? first_delta_offset : 0), true);
      }
    }
    coder.put_symbol(state, static_cast<int>(colorspace), false);
    coder.put_symbol(state, static_cast<int>(bits), false);
    coder.put_bit(state[0], chroma_planes);
    coder.put_symbol(state, static_cast<int>(log2_h_chroma), false);
    coder.put_symbol(state, static_cast<int>(log2_v_chroma), false);
    coder.put_bit(state[0], extra_plane);
    coder.put_symbol(state, static_cast<int>(h_slices_minus1), false);
    coder.put_symbol(state, static_cast<int>(v_slices_minus1), false);
    coder.put_symbol(state, static_cast<int>(sets.size()), false);
    for (const auto& set : sets) {
      for (const auto& runs : set) {
        uint8_t table_state[32];
        std::memset(table_state, 128, sizeof table_state);
        for (int run : runs) coder.put_symbol(table_state, run - 1, false);
      }
    }
    uint8_t delta_states[32][32];
    std::memset(delta_states, 128, sizeof delta_states);
    for (size_t i = 0; i < sets.size(); ++i) {
      const bool coded = i < initial_states.size() && !initial_states[i].empty();
      coder.put_bit(state[0], coded);
      if (!coded) continue;
      const std::vector<uint8_t>& states = initial_states[i];
      for (size_t j = 0; j < states.size(); ++j) {
        const int before = j < 32 ? 128 : states[j - 32];
        coder.put_symbol(delta_states[j % 32], states[j] - before + state_delta_offset, true);
      }
    }
    coder.put_symbol(state, static_cast<int>(ec), false);
    coder.put_symbol(state, static_cast<int>(intra), false);
    coder.finish();
    const uint32_t crc = kest::ffv1::crc32_ieee(record.data(), record.size());
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<uint8_t>(crc >> shift));
    return record;
  }
};

// A one-slice 1 x 1 frame written field by field; its defaults give the
// encoder's coding of the sample.
struct SliceFields {
  bool first_slice = true;  // the first slice of a frame carries the keyframe bit
  bool keyframe = true;
  uint32_t slice_x = 0, slice_y = 0, width_minus1 = 0, height_minus1 = 0;
  uint32_t quant_set = 0, chroma_quant_set = 0;
  uint32_t picture_structure = 3, sar_num = 0, sar_den = 1;
  bool terminating_bit = false;
  std::vector<uint8_t> trailing;  // after the coded bytes, before the footer

  // The sample is coded on the states of context 0 (all neighbours are 0):
  // `context` when given (and left as the coding leaves it), else fresh ones.
  std::vector<uint8_t> write(uint16_t sample, uint8_t* context = nullptr) const {
    std::vector<uint8_t> out;
    RangeEncoder coder(out);
    if (first_slice) {
      uint8_t keyframe_state = 128;
      coder.put_bit(keyframe_state, keyframe);
    }
    uint8_t header[32];
    std::memset(header, 128, sizeof header);
    for (uint32_t field : {slice_x, slice_y, width_minus1, height_minus1, quant_set, chroma_quant_set,
                           picture_structure, sar_num, sar_den}) {
      coder.put_symbol(header, static_cast<int>(field), false);
    }
    uint8_t fresh[32];
    if (context == nullptr) {
      std::memset(fresh, 128, sizeof fresh);
      context = fresh;
    }
    coder.put_symbol(context, static_cast<int16_t>(sample), true);
    uint8_t terminating_state = 129;
    coder.put_bit(terminating_state, terminating_bit);
    coder.finish();
    out.insert(out.end(), trailing.begin(), trailing.end());
    kest::ffv1::append_slice_footer(out, 0);
    return out;
  }
};

// A slice of one sample at column `slice_x` of a grid of one-sample cells,
// coded with the default transition table on `context`: the states of
// context 0, which a stream with intra 0 carries from frame to frame and a
// keyframe starts afresh. The first slice of a frame carries the keyframe
// bit.
inline std::vector<uint8_t> carried_slice(bool first_slice, bool keyframe, uint32_t slice_x, uint16_t sample,
                                          uint8_t context[32]) {
  SliceFields fields;
  fields.first_slice = first_slice;
  fields.keyframe = keyframe;
  fields.slice_x = slice_x;
  if (keyframe) std::memset(context, 128, 32);
  return fields.write(sample, context);
}

}  // namespace kest::test
