#include "ffv1/decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ffv1/crc32.h"
#include "ffv1/encoder.h"
#include "ffv1/range_coder.h"

namespace kest::ffv1 {
namespace {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

void fail(const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  throw std::runtime_error(message);
}

// An unsigned field: get_symbol hands magnitudes of 2^31 and more back as
// negative ints, which read as unsigned again.
uint32_t get_unsigned(RangeDecoder& coder, uint8_t* context) {
  return static_cast<uint32_t>(coder.get_symbol(context, false));
}

// Reads the runs of one quantisation table (each as its length - 1, on a
// fresh context) and builds the table; returns its number of levels.
int read_quant_table(RangeDecoder& coder, int64_t multiplier, int16_t table[256]) {
  uint8_t context[32];
  std::memset(context, 128, sizeof context);
  int run_lengths[128];
  int run_count = 0;
  int covered = 0;
  while (covered < 128) {
    const uint64_t length = uint64_t{get_unsigned(coder, context)} + 1;
    if (length > static_cast<uint64_t>(128 - covered)) fail("FFV1: quantisation table runs exceed 128 entries");
    run_lengths[run_count++] = static_cast<int>(length);
    covered += static_cast<int>(length);
  }
  if (multiplier * (2 * run_count - 1) > 65536) fail("FFV1: context_count > 32768");
  build_quant_table(run_lengths, run_count, static_cast<int32_t>(multiplier), table);
  return run_count;
}

}  // namespace

std::string check_frame_slices(const uint8_t* data, uint64_t size, int32_t num_h_slices, int32_t num_v_slices) {
  const bool grid_known = num_h_slices > 0 && num_v_slices > 0;
  const int64_t grid_cells = grid_known ? int64_t{num_h_slices} * num_v_slices : INT64_MAX;
  std::string problems;
  // A CRC mismatch may lie in the size field itself, and then the walk goes
  // astray. What is found after one is kept aside, and reported only if the
  // sizes still lead exactly to the frame's first byte.
  std::string doubtful;
  bool position_doubtful = false;
  const auto report = [&](int64_t found, const char* what) {
    char text[160];
    if (grid_known) {
      const int64_t i = grid_cells - 1 - found;
      std::snprintf(text, sizeof text, "slice %lld (column %lld, row %lld): %s", (long long)i,
                    (long long)(i % num_h_slices), (long long)(i / num_h_slices), what);
    } else {
      std::snprintf(text, sizeof text, "slice %lld from the end: %s", (long long)(found + 1), what);
    }
    std::string& list = position_doubtful ? doubtful : problems;
    if (!list.empty()) list += "; ";
    list += text;
  };

  uint64_t end = size;
  int64_t found = 0;
  bool lost = false;  // the sizes lead out of the frame
  while (found < grid_cells && (found == 0 || end > 0)) {
    if (end < 8) {
      report(found, "missing or truncated");
      lost = true;
      break;
    }
    const uint8_t* footer = data + end - 8;
    const uint64_t slice_size = uint64_t{footer[0]} << 16 | uint64_t{footer[1]} << 8 | footer[2];
    if (slice_size > end - 8) {
      report(found, "size field out of bounds");
      lost = true;
      break;
    }
    if (crc32_ieee(data + end - 8 - slice_size, slice_size + 8) != 0) {
      report(found, "CRC mismatch");
      position_doubtful = true;
    } else if (footer[3] != 0) {
      report(found, "error status set");
    }
    end -= 8 + slice_size;
    ++found;
  }
  if (!lost && end != 0) {
    if (position_doubtful) {
      lost = true;
    } else {
      if (!problems.empty()) problems += "; ";
      problems += std::to_string(end) + " bytes before the first slice";
    }
  }
  if (position_doubtful && lost) {
    problems += "; the slices before it could not be checked";
  } else if (!doubtful.empty()) {
    problems += "; " + doubtful;
  }
  return problems;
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
      context_count{} {
  if (width <= 0 || height <= 0) throw std::invalid_argument("FFV1: invalid frame size");
  read_record(record, record_size);
}

void Decoder::read_record(const uint8_t* record, uint64_t record_size) {
  if (record_size < 5) fail("FFV1: configuration record too short (%llu bytes)", (unsigned long long)record_size);
  if (crc32_ieee(record, record_size) != 0) fail("FFV1: configuration record is damaged: CRC mismatch");

  RangeDecoder decoder(record, record_size - 4);
  uint8_t state[32];
  std::memset(state, 128, sizeof state);

  const uint32_t version = get_unsigned(decoder, state);
  if (version != 3) fail("FFV1: version %u is not supported (only version 3)", version);
  const uint32_t micro_version = get_unsigned(decoder, state);
  if (micro_version != 4) fail("FFV1: micro_version %u of version 3 is not supported (only 4)", micro_version);
  const uint32_t coder_type = get_unsigned(decoder, state);
  if (coder_type != 1 && coder_type != 2) {
    fail("FFV1: coder_type %u is not supported (only range coding, 1 or 2)", coder_type);
  }
  coder = static_cast<int32_t>(coder_type);
  const uint8_t* standard = default_state_transition();
  std::memcpy(transition, standard, sizeof transition);
  if (coder_type == 2) {
    for (int i = 1; i < 256; ++i) {
      const int64_t entry = int64_t{standard[i]} + decoder.get_symbol(state, true);
      if (entry < 0 || entry > 255) fail("FFV1: state transition table entry %d out of range", i);
      transition[i] = static_cast<uint8_t>(entry);
    }
  }
  const uint32_t colorspace = get_unsigned(decoder, state);
  if (colorspace != 0) fail("FFV1: colorspace_type %u is not supported (only YCbCr)", colorspace);
  const uint32_t bits = get_unsigned(decoder, state);
  if (bits != 16) fail("FFV1: bits_per_raw_sample %u is not supported (only 16)", bits);
  if (decoder.get_bit(state[0])) fail("FFV1: chroma planes are not supported");
  const uint32_t log2_h_chroma = get_unsigned(decoder, state);
  const uint32_t log2_v_chroma = get_unsigned(decoder, state);
  if (log2_h_chroma != 0 || log2_v_chroma != 0) fail("FFV1: chroma subsampling is not supported");
  if (decoder.get_bit(state[0])) fail("FFV1: extra (transparency) plane is not supported");

  const uint64_t h_slices_read = uint64_t{get_unsigned(decoder, state)} + 1;
  const uint64_t v_slices_read = uint64_t{get_unsigned(decoder, state)} + 1;
  if (h_slices_read > static_cast<uint64_t>(frame_width) || v_slices_read > static_cast<uint64_t>(frame_height)) {
    fail("FFV1: slice grid %llu x %llu does not fit a %d x %d frame", (unsigned long long)h_slices_read,
         (unsigned long long)v_slices_read, frame_width, frame_height);
  }
  h_slices = static_cast<int32_t>(h_slices_read);
  v_slices = static_cast<int32_t>(v_slices_read);

  const uint32_t sets = get_unsigned(decoder, state);
  if (sets < 1 || sets > kMaxQuantSets) fail("FFV1: quant_table_set_count %u is not supported (1 to 8)", sets);
  set_count = static_cast<int32_t>(sets);
  for (int set = 0; set < set_count; ++set) {
    int64_t multiplier = 1;
    for (int table = 0; table < 5; ++table) {
      const int levels = read_quant_table(decoder, multiplier, quant_tables[set][table]);
      multiplier *= 2 * levels - 1;
    }
    context_count[set] = static_cast<int32_t>((multiplier + 1) / 2);
  }
  for (int set = 0; set < set_count; ++set) {
    if (decoder.get_bit(state[0])) fail("FFV1: coded initial context states are not supported");
  }
  const uint32_t ec = get_unsigned(decoder, state);
  if (ec != 1) fail("FFV1: ec %u is not supported (only 1, slices with CRC)", ec);
  const uint32_t intra = get_unsigned(decoder, state);
  if (intra > 1) fail("FFV1: intra %u is not supported (0 or 1)", intra);
  intra_flag = static_cast<int32_t>(intra);

  const size_t state_arrays = intra_flag == 1 ? 1 : static_cast<size_t>(int64_t{h_slices} * v_slices);
  slice_states.resize(state_arrays);
  slice_state_set.assign(state_arrays, -1);
}

void Decoder::decode_frame(const uint8_t* data, uint64_t size, uint16_t* frame_out) {
  const int64_t grid_cells = int64_t{h_slices} * v_slices;
  slices.clear();
  // The carried states go on only into the frame right after theirs: if
  // this one fails, they belong to no frame.
  const bool carried = states_carried;
  states_carried = false;

  // The footer of the last slice ends the frame; each footer's size field
  // leads to the end of the slice before it. A slice may cover several grid
  // cells, so a frame can hold fewer slices than cells; it never holds more.
  uint64_t end = size;
  while (static_cast<int64_t>(slices.size()) < grid_cells && (slices.empty() || end > 0)) {
    const int64_t i = grid_cells - 1 - static_cast<int64_t>(slices.size());
    const char* damage = nullptr;
    uint64_t slice_size = 0;
    if (end < 8) {
      damage = "missing or truncated";
    } else {
      const uint8_t* footer = data + end - 8;
      slice_size = uint64_t{footer[0]} << 16 | uint64_t{footer[1]} << 8 | footer[2];
      if (slice_size > end - 8) {
        damage = "size field out of bounds";
      } else if (footer[3] != 0) {
        damage = "error status set";
      } else if (crc32_ieee(data + end - 8 - slice_size, slice_size + 8) != 0) {
        damage = "CRC mismatch";
      }
    }
    if (damage) {
      fail("FFV1: slice %lld (column %lld, row %lld) is damaged: %s", (long long)i, (long long)(i % h_slices),
           (long long)(i / h_slices), damage);
    }
    end -= 8 + slice_size;
    slices.push_back({end, slice_size});
  }
  if (end != 0) {
    fail("FFV1: frame holds %llu bytes before its first slice (more slices than the %d x %d grid?)",
         (unsigned long long)end, h_slices, v_slices);
  }

  covered.assign(static_cast<size_t>(grid_cells), 0);
  const int64_t found = static_cast<int64_t>(slices.size());
  bool keyframe = false;
  for (int64_t k = 0; k < found; ++k) {
    const SliceSpan& span = slices[static_cast<size_t>(found - 1 - k)];
    if (k == 0) {
      RangeDecoder first(data + span.start, span.size);
      uint8_t keyframe_state = 128;
      keyframe = first.get_bit(keyframe_state) != 0;
      if (!keyframe && intra_flag == 1) fail("FFV1: frame is not a keyframe");
      if (!keyframe && !carried) fail("FFV1: frame is not a keyframe and the frame before it was not decoded");
    }
    decode_slice(data + span.start, span.size, k, grid_cells - found + k, keyframe, frame_out);
  }
  for (int64_t cell = 0; cell < grid_cells; ++cell) {
    if (!covered[static_cast<size_t>(cell)]) {
      fail("FFV1: frame is damaged: no slice covers column %lld, row %lld of the slice grid",
           (long long)(cell % h_slices), (long long)(cell / h_slices));
    }
  }
  last_keyframe = keyframe;
  states_carried = intra_flag == 0;
}

int32_t Decoder::frame_quant_set(const uint8_t* data, uint64_t size) {
  // The first slice in the frame is found from the last footer back.
  const int64_t grid_cells = int64_t{h_slices} * v_slices;
  uint64_t end = size;
  uint64_t first_size = 0;
  for (int64_t found = 0; found < grid_cells && (found == 0 || end > 0); ++found) {
    uint64_t slice_size = 0;
    bool intact = end >= 8;
    if (intact) {
      const uint8_t* footer = data + end - 8;
      slice_size = uint64_t{footer[0]} << 16 | uint64_t{footer[1]} << 8 | footer[2];
      intact = slice_size <= end - 8 && crc32_ieee(data + end - 8 - slice_size, slice_size + 8) == 0;
    }
    if (!intact) fail("FFV1: frame is damaged: %s", check_frame_slices(data, size, h_slices, v_slices).c_str());
    end -= 8 + slice_size;
    first_size = slice_size;
  }
  RangeDecoder decoder(data + end, first_size);
  uint8_t keyframe_state = 128;
  decoder.get_bit(keyframe_state);
  decoder.set_state_transition(transition);
  uint8_t header[32];
  std::memset(header, 128, sizeof header);
  for (int field = 0; field < 4; ++field) get_unsigned(decoder, header);  // place and size
  const uint32_t quant_set = get_unsigned(decoder, header);
  if (quant_set >= static_cast<uint32_t>(set_count)) {
    fail("FFV1: frame is damaged: quant_table_set_index %u out of range", quant_set);
  }
  return static_cast<int32_t>(quant_set);
}

void Decoder::decode_slice(const uint8_t* data, uint64_t size, int64_t slice_index, int64_t label, bool& keyframe,
                           uint16_t* frame_out) {
  const int32_t sx = static_cast<int32_t>(label % h_slices);
  const int32_t sy = static_cast<int32_t>(label / h_slices);
  const long long index = label;

  RangeDecoder decoder(data, size);
  if (slice_index == 0) {
    uint8_t keyframe_state = 128;
    keyframe = decoder.get_bit(keyframe_state) != 0;
  }
  decoder.set_state_transition(transition);

  uint8_t header[32];
  std::memset(header, 128, sizeof header);
  const uint32_t slice_x = get_unsigned(decoder, header);
  const uint32_t slice_y = get_unsigned(decoder, header);
  const uint32_t width_minus1 = get_unsigned(decoder, header);
  const uint32_t height_minus1 = get_unsigned(decoder, header);
  // The header's place and size, in grid cells, must lie inside the grid and
  // over no cell that an earlier slice of the frame covered.
  const uint64_t cells_across = uint64_t{width_minus1} + 1;
  const uint64_t cells_down = uint64_t{height_minus1} + 1;
  bool placed = uint64_t{slice_x} + cells_across <= static_cast<uint64_t>(h_slices) &&
                uint64_t{slice_y} + cells_down <= static_cast<uint64_t>(v_slices);
  for (uint64_t cy = slice_y; placed && cy < slice_y + cells_down; ++cy) {
    for (uint64_t cx = slice_x; cx < slice_x + cells_across; ++cx) {
      uint8_t& cell = covered[static_cast<size_t>(cy * static_cast<uint64_t>(h_slices) + cx)];
      if (cell) placed = false;
      cell = 1;
    }
  }
  if (!placed) {
    fail("FFV1: slice %lld (column %d, row %d) is damaged: header places it at column %u, row %u, size %llu x %llu",
         index, sx, sy, slice_x, slice_y, (unsigned long long)cells_across, (unsigned long long)cells_down);
  }
  SliceRect rect;
  rect.x0 = int64_t{slice_x} * frame_width / h_slices;
  rect.y0 = int64_t{slice_y} * frame_height / v_slices;
  rect.width = (int64_t{slice_x} + static_cast<int64_t>(cells_across)) * frame_width / h_slices - rect.x0;
  rect.height = (int64_t{slice_y} + static_cast<int64_t>(cells_down)) * frame_height / v_slices - rect.y0;
  const int64_t w = rect.width;
  const uint32_t quant_set = get_unsigned(decoder, header);
  const uint32_t chroma_quant_set = get_unsigned(decoder, header);
  if (quant_set >= static_cast<uint32_t>(set_count) || chroma_quant_set >= static_cast<uint32_t>(set_count)) {
    fail("FFV1: slice %lld (column %d, row %d) is damaged: quant_table_set_index out of range", index, sx, sy);
  }
  get_unsigned(decoder, header);  // picture_structure
  get_unsigned(decoder, header);  // sar_num
  get_unsigned(decoder, header);  // sar_den

  // A keyframe starts every context afresh; any other frame goes on from the
  // states this cell's slice ended with, unless it codes with another set.
  const size_t state_index = intra_flag == 1 ? 0 : static_cast<size_t>(slice_y) * h_slices + slice_x;
  std::vector<uint8_t>& context_states = slice_states[state_index];
  int32_t& states_set = slice_state_set[state_index];
  if (keyframe || states_set != static_cast<int32_t>(quant_set)) {
    context_states.assign(static_cast<size_t>(context_count[quant_set]) * 32, 128);
    states_set = static_cast<int32_t>(quant_set);
  }
  PredictionRows rows(sample_rows, w);
  const int16_t(*tables)[256] = quant_tables[quant_set];
  uint8_t* states = context_states.data();

  for (int64_t r = 0; r < rect.height; ++r) {
    uint16_t* target = frame_out + (rect.y0 + r) * frame_width + rect.x0;
    rows.begin_row();
    for (int64_t x = 0; x < w; ++x) {
      int32_t context = rows.context(tables, x);
      const uint32_t prediction = static_cast<uint32_t>(rows.prediction(x));
      uint32_t sample;
      if (context < 0) {
        context = -context;
        sample = prediction - static_cast<uint32_t>(decoder.get_symbol(states + 32 * context, true));
      } else {
        sample = prediction + static_cast<uint32_t>(decoder.get_symbol(states + 32 * context, true));
      }
      target[x] = static_cast<uint16_t>(sample);
      rows.current[x] = static_cast<int16_t>(target[x]);
    }

    rows.end_row();
  }

  uint8_t terminating_state = 129;
  if (decoder.get_bit(terminating_state)) {
    fail("FFV1: slice %lld (column %d, row %d) is damaged: terminating bit is not 0", index, sx, sy);
  }
}

}  // namespace kest::ffv1
