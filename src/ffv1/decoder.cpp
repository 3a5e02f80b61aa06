#include "ffv1/decoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffv1/crc32.h"

namespace kest::ffv1 {
namespace {

// The end of every message about a stream KEST does not decode.
constexpr const char* kWhatKestReads = "KEST reads FFV1 version 3, 16-bit gray";

Error unsupported(const std::string& stream) {
  return Error(ErrorKind::unsupported, stream + " is not supported; " + kWhatKestReads);
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string printed(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// An unsigned field: get_symbol hands magnitudes of 2^31 and more back as
// negative ints, which read as unsigned again.
uint32_t get_unsigned(RangeDecoder& coder, uint8_t* context) {
  return static_cast<uint32_t>(coder.get_symbol(context, false));
}

// Reads the runs of one quantisation table (each as its length - 1, on a
// fresh context) and adds the table to its set.
void read_quant_table(RangeDecoder& coder, QuantSetBuilder& set, int16_t table[256]) {
  uint8_t context[kContextSize];
  std::memset(context, kInitialState, sizeof context);
  int run_lengths[kQuantRunEntries];
  int run_count = 0;
  int covered = 0;
  while (covered < kQuantRunEntries) {
    const uint64_t length = uint64_t{get_unsigned(coder, context)} + 1;
    if (length > static_cast<uint64_t>(kQuantRunEntries - covered)) {
      throw Error(ErrorKind::damaged,
                  printed("FFV1: configuration record is damaged: quantisation table runs exceed %d entries",
                          kQuantRunEntries));
    }
    run_lengths[run_count++] = static_cast<int>(length);
    covered += static_cast<int>(length);
  }
  if (!set.add_table({run_lengths, run_count}, table)) {
    throw Error(ErrorKind::damaged,
                printed("FFV1: configuration record is damaged: a quantisation set has more than %d contexts",
                        kMaxContexts));
  }
}

// The name of a chroma subsampling, the chroma planes having 1 / 2^log2_h
// of the luma's columns and 1 / 2^log2_v of its rows.
std::string chroma_format(uint32_t log2_h, uint32_t log2_v) {
  struct Format {
    uint32_t log2_h, log2_v;
    const char* name;
  };
  constexpr Format kFormats[] = {{0, 0, "4:4:4"}, {1, 0, "4:2:2"}, {1, 1, "4:2:0"},
                                 {0, 1, "4:4:0"}, {2, 0, "4:1:1"}, {2, 2, "4:1:0"}};
  for (const Format& format : kFormats) {
    if (format.log2_h == log2_h && format.log2_v == log2_v) return format.name;
  }
  return printed("2^%u x 2^%u subsampled", log2_h, log2_v);
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// The samples of one row of a slice as a run of the range decoder asks for
// them (RangeDecoder::get_signed_symbols): the context of each column, then
// its residual, from which the sample is rebuilt into the current
// prediction row and into the frame.
template <bool far_neighbours>
struct RowDecoding {
  int32_t* current;
  uint16_t* target;
  uint8_t* states;
  RowNeighbours<far_neighbours> neighbours;
  // Of the column in hand: its prediction, and -1 where its context was
  // negative, which codes the negated residual on the context's magnitude.
  uint32_t prediction = 0;
  uint32_t flip = 0;

  RowDecoding(const PredictionRows& rows, uint16_t* target, const int16_t (*set_tables)[256], uint8_t* states)
      : current(rows.current), target(target), states(states), neighbours(rows, set_tables) {}

  uint8_t* context(size_t column) {
    int32_t column_prediction;
    const int32_t context = neighbours.context(static_cast<ptrdiff_t>(column), column_prediction);
    prediction = static_cast<uint32_t>(column_prediction);
    const int32_t sign = context >> 31;  // 0 or -1
    flip = static_cast<uint32_t>(sign);
    return states + kContextSize * ((context ^ sign) - sign);
  }

  void take(size_t column, int residual) {
    const uint16_t sample = static_cast<uint16_t>(prediction + ((static_cast<uint32_t>(residual) ^ flip) - flip));
    target[column] = sample;
    const int32_t value = static_cast<int16_t>(sample);
    current[column] = value;  // the next row's top row
    neighbours.pass(value);
  }
};

}  // namespace

bool keyframe_bit(const uint8_t* frame, uint64_t size) {
  RangeDecoder decoder(frame, size < 2 ? size : 2);
  uint8_t keyframe_state = kInitialState;
  return decoder.get_bit(keyframe_state);
}

int32_t version_in_frame_header(const uint8_t* frame, uint64_t size) {
  // Frames of later versions end in slice footers, which those of versions
  // 0 and 1 lack; their first bytes would read as a version too.
  if (check_frame_slices(frame, size, 0, 0).empty()) return -1;
  RangeDecoder decoder(frame, size);
  uint8_t keyframe_state = kInitialState;
  if (!decoder.get_bit(keyframe_state)) return -1;
  uint8_t parameters[kContextSize];
  std::memset(parameters, kInitialState, sizeof parameters);
  const uint32_t version = get_unsigned(decoder, parameters);
  return version <= 1 ? static_cast<int32_t>(version) : -1;
}

Error missing_record_error(const uint8_t* first_frame, uint64_t size) {
  const int32_t version = version_in_frame_header(first_frame, size);
  if (version >= 0) return unsupported("FFV1 version " + std::to_string(version));
  return unsupported("FFV1 without a configuration record (version 0 or 1)");
}

Decoder::Decoder(const uint8_t* record, uint64_t record_size, int32_t width, int32_t height)
    : frame_width(width),
      frame_height(height),
      h_slices(0),
      v_slices(0),
      coder(0),
      set_count(0),
      intra_flag(1),
      last_keyframe(false),
      states_carried(false),
      transition{},
      quant_tables{},
      context_count{},
      far_neighbours{},
      keyframe(false),
      first_quant_set(0) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("FFV1: invalid frame size");
  read_record(record, record_size);
}

// The record is checked by its CRC first. Past that its bytes are what the
// writer meant: a value the stream format does not allow is damage, one it
// reserves or that names a feature KEST does not decode makes the stream
// unsupported. The features are gathered over the whole record, so that the
// message says all that sets the stream apart.
void Decoder::read_record(const uint8_t* record, uint64_t record_size) {
  if (record_size == 0) throw missing_record_error(nullptr, 0);
  if (record_size < 5) {
    throw Error(ErrorKind::damaged,
                printed("FFV1: configuration record too short (%llu bytes)", (unsigned long long)record_size));
  }
  if (crc32_ieee(record, record_size) != 0) {
    throw Error(ErrorKind::damaged, "FFV1: configuration record is damaged: CRC mismatch");
  }

  RangeDecoder decoder(record, record_size - 4);
  uint8_t state[kContextSize];
  std::memset(state, kInitialState, sizeof state);

  const uint32_t version = get_unsigned(decoder, state);
  if (version != 3) throw unsupported("FFV1 version " + std::to_string(version));
  const uint32_t micro_version = get_unsigned(decoder, state);
  if (micro_version != 4) throw unsupported(printed("FFV1 version 3.%u", micro_version));

  // What sets the stream apart, in the order a message names it.
  std::string samples, colour, transparency, coding;
  std::vector<std::string> others;
  const uint32_t coder_type = get_unsigned(decoder, state);
  if (coder_type > 2) coding = printed("coder_type %u", coder_type);
  coder = static_cast<int32_t>(coder_type);
  const uint8_t* standard = default_state_transition();
  std::memcpy(transition, standard, sizeof transition);
  if (coder_type > 1) {
    for (int i = 1; i < 256; ++i) {
      const int64_t entry = int64_t{standard[i]} + decoder.get_symbol(state, true);
      if (entry < 0 || entry > 255) {
        throw Error(ErrorKind::damaged,
                    printed("FFV1: configuration record is damaged: state transition table entry %d out of range", i));
      }
      transition[i] = static_cast<uint8_t>(entry);
    }
  }
  const uint32_t colorspace = get_unsigned(decoder, state);
  if (colorspace == 1) colour = "RGB colour";
  if (colorspace > 1) colour = printed("colorspace_type %u", colorspace);
  uint32_t bits = get_unsigned(decoder, state);
  if (bits == 0) bits = 8;  // what 0 stands for
  if (bits != 16) samples = printed("%u-bit samples", bits);
  const bool chroma_planes = decoder.get_bit(state[0]);
  const uint32_t log2_h_chroma = get_unsigned(decoder, state);
  const uint32_t log2_v_chroma = get_unsigned(decoder, state);
  if (chroma_planes && colour.empty()) colour = "YCbCr " + chroma_format(log2_h_chroma, log2_v_chroma) + " colour";
  if (decoder.get_bit(state[0])) transparency = "transparency";

  const uint64_t h_slices_read = uint64_t{get_unsigned(decoder, state)} + 1;
  const uint64_t v_slices_read = uint64_t{get_unsigned(decoder, state)} + 1;

  const uint32_t sets = get_unsigned(decoder, state);
  if (sets < 1 || sets > kMaxQuantSets) {
    throw Error(ErrorKind::damaged,
                printed("FFV1: configuration record is damaged: quant_table_set_count %u out of range (1 to %d)", sets,
                        kMaxQuantSets));
  }
  set_count = static_cast<int32_t>(sets);
  for (int set = 0; set < set_count; ++set) {
    QuantSetBuilder builder;
    for (int table = 0; table < 5; ++table) read_quant_table(decoder, builder, quant_tables[set][table]);
    context_count[set] = builder.context_count();
    far_neighbours[set] = uses_far_neighbours(quant_tables[set]);
  }
  read_initial_states(decoder, state);
  const uint32_t ec = get_unsigned(decoder, state);
  if (ec == 0) others.push_back("slices without CRCs");
  if (ec > 1) others.push_back(printed("ec %u", ec));
  const uint32_t intra = get_unsigned(decoder, state);
  if (intra > 1) others.push_back(printed("intra %u", intra));
  intra_flag = static_cast<int32_t>(intra);
  std::vector<std::string> features;
  for (const std::string* feature : {&samples, &colour, &transparency, &coding}) {
    if (!feature->empty()) features.push_back(*feature);
  }
  features.insert(features.end(), others.begin(), others.end());
  if (!features.empty()) throw unsupported("FFV1 with " + listed(features));

  if (h_slices_read > static_cast<uint64_t>(frame_width) || v_slices_read > static_cast<uint64_t>(frame_height)) {
    throw Error(ErrorKind::damaged, printed("FFV1: slice grid %llu x %llu does not fit a %d x %d frame",
                                            (unsigned long long)h_slices_read, (unsigned long long)v_slices_read,
                                            frame_width, frame_height));
  }
  h_slices = static_cast<int32_t>(h_slices_read);
  v_slices = static_cast<int32_t>(v_slices_read);
}

// Each set's states_coded bit, and where it is 1 the set's initial states:
// state k of each context as a signed difference from state k of the
// context before (128 before the first), on context k of 32 contexts that
// all sets share. A state of 0 could never be coded on, so a record that
// starts one there is damaged.
void Decoder::read_initial_states(RangeDecoder& decoder, uint8_t* state) {
  uint8_t differences[kContextSize][kContextSize];
  std::memset(differences, kInitialState, sizeof differences);
  for (int set = 0; set < set_count; ++set) {
    std::vector<uint8_t>& states = initial_states[set];
    states.clear();
    if (!decoder.get_bit(state[0])) continue;
    states.resize(static_cast<size_t>(context_count[set]) * kContextSize);
    for (size_t slot = 0; slot < states.size(); ++slot) {
      const int before = slot < kContextSize ? kInitialState : states[slot - kContextSize];
      states[slot] = static_cast<uint8_t>(before + decoder.get_symbol(differences[slot % kContextSize], true));
      if (states[slot] == 0) {
        throw Error(ErrorKind::damaged,
                    printed("FFV1: configuration record is damaged: initial state %zu of context %zu of "
                            "quantisation set %d is 0",
                            slot % kContextSize, slot / kContextSize, set));
      }
    }
  }
}

bool Decoder::read_slice_start(RangeDecoder& decoder, bool first_slice, SliceHeader& header) const {
  bool keyframe_bit = false;
  if (first_slice) {
    uint8_t keyframe_state = kInitialState;
    keyframe_bit = decoder.get_bit(keyframe_state);
  }
  decoder.set_state_transition(transition);
  uint8_t header_states[kContextSize];
  std::memset(header_states, kInitialState, sizeof header_states);
  header.for_each_field([&](uint32_t& field) { field = get_unsigned(decoder, header_states); });
  return keyframe_bit;
}

// The slices' rectangles are checked on the grid cut at their own edges
// into blocks, each of which lies wholly inside or outside every slice; so
// the check costs what the frame's slices do, however fine the grid the
// record declares. A frame whose slices cut the grid into more than
// kBlocksPerSlice blocks per slice (kMinBlocks at least) is not checked
// further; tilings of one cell per slice, or of rows or columns, cut it
// into one block per slice.
void Decoder::lay_out_frame(const uint8_t* data, uint64_t size) {
  find_slices(data, size, h_slices, v_slices, frame);
  keyframe = false;
  first_quant_set = 0;
  if (!frame.problems.empty()) return;

  const size_t count = frame.slices.size();
  headers.resize(count);
  column_edges.assign({0, static_cast<uint32_t>(h_slices)});
  row_edges.assign({0, static_cast<uint32_t>(v_slices)});
  const auto inside_grid = [this](const SliceHeader& header) {
    return uint64_t{header.slice_x} + header.width_minus1 + 1 <= static_cast<uint64_t>(h_slices) &&
           uint64_t{header.slice_y} + header.height_minus1 + 1 <= static_cast<uint64_t>(v_slices);
  };
  for (size_t k = 0; k < count; ++k) {
    const SliceSpan& span = frame.slices[k];
    RangeDecoder decoder(data + span.start, span.size);
    SliceHeader& header = headers[k];
    const bool keyframe_bit = read_slice_start(decoder, k == 0, header);
    if (k == 0) {
      keyframe = keyframe_bit;
      first_quant_set = static_cast<int32_t>(header.quant_set);
    }
    if (inside_grid(header)) {
      column_edges.insert(column_edges.end(), {header.slice_x, header.slice_x + header.width_minus1 + 1});
      row_edges.insert(row_edges.end(), {header.slice_y, header.slice_y + header.height_minus1 + 1});
    }
  }
  for (std::vector<uint32_t>* edges : {&column_edges, &row_edges}) {
    std::sort(edges->begin(), edges->end());
    edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
  }
  const uint64_t block_columns = column_edges.size() - 1;
  const uint64_t blocks = block_columns * (row_edges.size() - 1);
  const bool checkable = blocks <= kBlocksPerSlice * count + kMinBlocks;
  if (checkable) covered.assign(static_cast<size_t>(blocks), 0);
  const auto block_index = [](const std::vector<uint32_t>& edges, uint64_t edge) {
    return static_cast<uint64_t>(std::lower_bound(edges.begin(), edges.end(), edge) - edges.begin());
  };
  // Marks the blocks of a slice inside the grid as covered, row by row,
  // and stops at the first that a slice before it covers: false then.
  const auto cover = [&](const SliceHeader& header) {
    const uint64_t first_column = block_index(column_edges, header.slice_x);
    const uint64_t end_column = block_index(column_edges, uint64_t{header.slice_x} + header.width_minus1 + 1);
    const uint64_t end_row = block_index(row_edges, uint64_t{header.slice_y} + header.height_minus1 + 1);
    for (uint64_t row = block_index(row_edges, header.slice_y); row < end_row; ++row) {
      for (uint64_t column = first_column; column < end_column; ++column) {
        uint8_t& block = covered[static_cast<size_t>(row * block_columns + column)];
        if (block) return false;
        block = 1;
      }
    }
    return true;
  };

  // Each header must place its slice inside the grid, over no cell that a
  // slice before it covered, and name quantisation sets the record has.
  for (size_t k = 0; k < count; ++k) {
    const int64_t from_end = static_cast<int64_t>(count - 1 - k);
    const SliceHeader& header = headers[k];
    if (k == 0 && !keyframe && intra_flag == 1) {
      frame.problems.push_back({-1, "not a keyframe, but the configuration record says every frame is one"});
    }
    if (!inside_grid(header) || (checkable && !cover(header))) {
      frame.problems.push_back({from_end, printed("header places it at column %u, row %u, size %llu x %llu",
                                                  header.slice_x, header.slice_y,
                                                  (unsigned long long)header.width_minus1 + 1,
                                                  (unsigned long long)header.height_minus1 + 1)});
    }
    if (header.quant_set >= static_cast<uint32_t>(set_count) ||
        header.chroma_quant_set >= static_cast<uint32_t>(set_count)) {
      frame.problems.push_back({from_end, "quant_table_set_index out of range"});
    }
  }
  if (!checkable) {
    frame.problems.push_back({-1, printed("%zu slices cut the slice grid into %llu blocks, more than %llu can be "
                                          "checked",
                                          count, (unsigned long long)blocks,
                                          (unsigned long long)(kBlocksPerSlice * count + kMinBlocks))});
    return;
  }
  for (uint64_t block = 0; block < blocks; ++block) {
    if (!covered[static_cast<size_t>(block)]) {
      frame.problems.push_back({-1, printed("no slice covers column %u, row %u of the slice grid",
                                            column_edges[static_cast<size_t>(block % block_columns)],
                                            row_edges[static_cast<size_t>(block / block_columns)])});
      break;
    }
  }
}

const std::vector<FrameProblem>& Decoder::check_frame(const uint8_t* data, uint64_t size) {
  lay_out_frame(data, size);
  return frame.problems;
}

int32_t Decoder::frame_quant_set(const uint8_t* data, uint64_t size) {
  lay_out_frame(data, size);
  if (!frame.problems.empty()) throw_damaged(frame.problems.front(), h_slices, v_slices);
  return first_quant_set;
}

void Decoder::decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out) {
  decode_frame(data, size, frame_out, nullptr);
}

void Decoder::start_frame(const uint8_t* data, uint64_t size) {
  // The carried states go on only into the frame right after theirs: if
  // this one fails, they belong to no frame.
  const bool carried = states_carried;
  states_carried = false;
  lay_out_frame(data, size);
  if (!frame.problems.empty()) throw_damaged(frame.problems.front(), h_slices, v_slices);
  if (!keyframe && !carried) {
    throw Error(ErrorKind::damaged, "FFV1: frame is not a keyframe and the frame before it was not decoded");
  }
  if (intra_flag == 0) line_up_carried_states();
}

void Decoder::decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out, const SliceDone& slice_done) {
  start_frame(data, size);
  for (size_t k = 0; k < frame.slices.size(); ++k) {
    const SliceRect rect = decode_slice(data, frame.slices[k], k, frame_out, scratch);
    if (slice_done) slice_done(rect);
  }
  last_keyframe = keyframe;
  states_carried = intra_flag == 0;
}

// Slice k of the frame at hand goes on from the states that the slice with
// the same first cell ended with in the frame before: those are moved to
// entry k of slice_states. The frames of a stream usually order their
// slices alike, so entry k is looked at first, and the rest is sorted by
// cell only when it is not the one.
void Decoder::line_up_carried_states() {
  const size_t count = frame.slices.size();
  uint64_t state_bytes = 0;
  for (const SliceHeader& header : headers) {
    state_bytes += static_cast<uint64_t>(context_count[header.quant_set]) * kContextSize;
  }
  if (state_bytes > kMaxCarriedStateBytes) {
    throw Error(ErrorKind::memory,
                printed("FFV1: a frame of %zu slices that carry their context states to the next frame needs %llu "
                        "MiB for them, more than the %llu MiB KEST sets aside",
                        count, (unsigned long long)(state_bytes >> 20),
                        (unsigned long long)(kMaxCarriedStateBytes >> 20)));
  }
  const uint64_t columns = static_cast<uint64_t>(h_slices);
  bool sorted = false;
  lined_up.resize(count);
  for (size_t k = 0; k < count; ++k) {
    const uint64_t cell = uint64_t{headers[k].slice_y} * columns + headers[k].slice_x;
    SliceStates& target = lined_up[k];
    target.cell = cell;
    target.quant_set = -1;
    size_t before = slice_states.size();
    if (k < slice_states.size() && slice_states[k].cell == cell) {
      before = k;
    } else if (!keyframe) {
      if (!sorted) {
        by_cell.clear();
        for (size_t i = 0; i < slice_states.size(); ++i) by_cell.push_back({slice_states[i].cell, i});
        std::sort(by_cell.begin(), by_cell.end());
        sorted = true;
      }
      const auto found = std::lower_bound(by_cell.begin(), by_cell.end(), std::make_pair(cell, size_t{0}));
      if (found != by_cell.end() && found->first == cell) before = found->second;
    }
    if (before < slice_states.size() && !keyframe) {
      target.states.swap(slice_states[before].states);
      target.quant_set = slice_states[before].quant_set;
      slice_states[before].quant_set = -1;
    }
  }
  slice_states.swap(lined_up);
}

SliceRect Decoder::decode_slice(const uint8_t* data, const SliceSpan& span, size_t index, uint16_t* frame_out,
                                SliceScratch& slice_scratch) {
  const int64_t from_end = static_cast<int64_t>(frame.slices.size() - 1 - index);
  RangeDecoder decoder(data + span.start, span.size);
  SliceHeader header;
  read_slice_start(decoder, index == 0, header);
  const SliceRect rect = slice_rect(frame_width, frame_height, h_slices, v_slices, header.slice_x, header.slice_y,
                                    int64_t{header.width_minus1} + 1, int64_t{header.height_minus1} + 1);
  const uint32_t quant_set = header.quant_set;

  // A keyframe starts every context afresh, from the record's initial states
  // where it has them; any other frame goes on from the states the slice at
  // the same place ended with in the frame before, unless it codes with
  // another set.
  SliceStates& carried = intra_flag == 1 ? slice_scratch.states : slice_states[index];
  const bool fresh = keyframe || carried.quant_set != static_cast<int32_t>(quant_set);
  carried.quant_set = static_cast<int32_t>(quant_set);
  const size_t contexts = static_cast<size_t>(context_count[quant_set]);
  if (coder == 0) {
    if (fresh) carried.vlc_states.assign(contexts, kInitialVlcState);
    decode_golomb_samples(decoder, data + span.start, span.size, rect, quant_set, carried.vlc_states.data(),
                          frame_out, slice_scratch.rows, from_end);
  } else {
    if (fresh && initial_states[quant_set].empty()) {
      carried.states.assign(contexts * kContextSize, kInitialState);
    } else if (fresh) {
      carried.states.assign(initial_states[quant_set].begin(), initial_states[quant_set].end());
    }
    decode_range_samples(decoder, rect, quant_set, carried.states.data(), frame_out, slice_scratch.rows, from_end,
                         span.size);
  }
  return rect;
}

void Decoder::decode_range_samples(RangeDecoder& decoder, const SliceRect& rect, uint32_t quant_set,
                                   uint8_t* states, uint16_t* frame_out, std::vector<int32_t>& rows_storage,
                                   int64_t from_end, uint64_t size) const {
  PredictionRows rows(rows_storage, rect.width);
  const int16_t(*set_tables)[256] = quant_tables[quant_set];
  for (int64_t r = 0; r < rect.height; ++r) {
    uint16_t* target = frame_out + (rect.y0 + r) * frame_width + rect.x0;
    rows.begin_row();
    if (far_neighbours[quant_set]) {
      decoder.get_signed_symbols(static_cast<size_t>(rect.width), RowDecoding<true>(rows, target, set_tables, states));
    } else {
      decoder.get_signed_symbols(static_cast<size_t>(rect.width), RowDecoding<false>(rows, target, set_tables, states));
    }
    rows.end_row();
  }

  uint8_t terminating_state = kTerminatingState;
  if (decoder.get_bit(terminating_state)) {
    throw_damaged({from_end, "terminating bit is not 0"}, h_slices, v_slices);
  }
  // The decoder reads ahead of its decisions by what the encoder leaves out
  // at the end, so after the terminating bit it has taken in every byte of
  // a slice as the encoder finished it; bytes beyond that belong to nothing.
  if (decoder.position() < size) {
    const uint64_t unused = size - decoder.position();
    const char* follow = unused == 1 ? " coded byte follows" : " coded bytes follow";
    throw_damaged({from_end, std::to_string(unused) + follow + " the terminating bit"}, h_slices, v_slices);
  }
}

namespace {

// One row of a slice in Golomb-Rice codes (ffv1/golomb.h), the samples
// rebuilt into the current prediction row and into the frame.
template <bool far_neighbours>
void decode_golomb_row(BitReader& bits, const PredictionRows& rows, uint16_t* target,
                       const int16_t (*set_tables)[256], VlcState* states, int& run_index) {
  int32_t* const current = rows.current;
  RowNeighbours<far_neighbours> neighbours(rows, set_tables);
  const int64_t width = rows.width;
  int run_mode = 0;  // 0: none; 1: whole chunks; 2: the rest of a run, then its end
  int64_t run_count = 0;
  for (int64_t x = 0; x < width; ++x) {
    int32_t prediction;
    int32_t context = neighbours.context(static_cast<ptrdiff_t>(x), prediction);
    const int32_t flip = context >> 31;  // 0 or -1
    context = (context ^ flip) - flip;
    int32_t residual = 0;
    if (context == 0 && run_mode == 0) run_mode = 1;
    if (run_mode != 0) {
      if (run_count == 0 && run_mode == 1) {
        if (bits.get(1)) {
          run_count = int64_t{1} << kLog2Run[run_index];
          if (x + run_count <= width && run_index < kMaxRunIndex) ++run_index;
        } else {
          run_count = bits.get(kLog2Run[run_index]);
          if (run_index > 0) --run_index;
          run_mode = 2;
        }
      }
      if (--run_count < 0) {
        run_mode = 0;
        run_count = 0;
        residual = get_vlc_symbol(bits, states[context]);
        if (residual >= 0) ++residual;
      }
    } else {
      residual = get_vlc_symbol(bits, states[context]);
    }
    const uint16_t sample =
        static_cast<uint16_t>(static_cast<uint32_t>(prediction) + ((static_cast<uint32_t>(residual) ^ flip) - flip));
    target[x] = sample;
    const int32_t value = static_cast<int16_t>(sample);
    current[x] = value;
    neighbours.pass(value);
  }
}

}  // namespace

void Decoder::decode_golomb_samples(RangeDecoder& decoder, const uint8_t* slice, uint64_t size,
                                    const SliceRect& rect, uint32_t quant_set, VlcState* states,
                                    uint16_t* frame_out, std::vector<int32_t>& rows_storage,
                                    int64_t from_end) const {
  // After the sentinel the range decoder has read one byte past its own.
  uint8_t sentinel_state = kTerminatingState;
  if (decoder.get_bit(sentinel_state)) throw_damaged({from_end, "sentinel bit is not 0"}, h_slices, v_slices);
  const uint64_t bits_start = decoder.position() - 1;
  BitReader bits(slice + bits_start, size - bits_start);
  PredictionRows rows(rows_storage, rect.width);
  const int16_t(*set_tables)[256] = quant_tables[quant_set];
  int run_index = 0;
  for (int64_t r = 0; r < rect.height; ++r) {
    uint16_t* target = frame_out + (rect.y0 + r) * frame_width + rect.x0;
    rows.begin_row();
    if (far_neighbours[quant_set]) {
      decode_golomb_row<true>(bits, rows, target, set_tables, states, run_index);
    } else {
      decode_golomb_row<false>(bits, rows, target, set_tables, states, run_index);
    }
    if (bits.bits_used() > bits.bits_available()) {
      throw_damaged({from_end, "Golomb-Rice codes run past the end of the slice"}, h_slices, v_slices);
    }
    rows.end_row();
  }
  // The codes end in fewer than 8 bits of padding.
  const uint64_t unused = (bits.bits_available() - bits.bits_used()) / 8;
  if (unused > 0) {
    const char* follow = unused == 1 ? " coded byte follows" : " coded bytes follow";
    throw_damaged({from_end, std::to_string(unused) + follow + " the samples"}, h_slices, v_slices);
  }
}

}  // namespace kest::ffv1
