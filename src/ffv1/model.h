// What the encoder and the decoder of FFV1 share beyond the range coder: the
// states a slice starts from, where a slice lies in the frame, the
// neighbours that predict a sample, and the quantisation tables that turn
// those neighbours into a context (RFC 9043, section 3).
//
// A slice codes its samples on contexts of kContextSize states each
// (ffv1/range_coder.h), all starting at kInitialState; the number of a
// sample's context is the sum of five table lookups, one per neighbour
// difference:
//
//              TT
//          TL  T   TR          table 0: L - TL     table 3: LL - L
//     LL   L   X               table 1: TL - T     table 4: TT - T
//                              table 2: T - TR
//
// and the sample is coded as its difference from median(L, T, L + T - TL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kest::ffv1 {

// Every adaptive state starts here: an even chance of a 1.
constexpr uint8_t kInitialState = 128;

// The state of the one decision that ends a slice, a 0; RFC 9043 starts it
// at 129 rather than kInitialState.
constexpr uint8_t kTerminatingState = 129;

// A stream may name at most this many contexts per quantisation set.
constexpr int32_t kMaxContexts = 32768;

// Where slice (sx, sy) of a num_h_slices x num_v_slices grid lies in a
// width x height frame, products in 64 bits. Every slice is at least 1 x 1
// when the grid is no finer than the frame. A slice that covers several
// grid cells (other writers' streams) spans from the first column of its
// first cell to the last column of its last.
struct SliceRect {
  int64_t x0;
  int64_t y0;
  int64_t width;
  int64_t height;
};

inline SliceRect slice_rect(int32_t width, int32_t height, int32_t num_h_slices, int32_t num_v_slices,
                            int64_t sx, int64_t sy, int64_t cells_across = 1, int64_t cells_down = 1) {
  const int64_t x0 = sx * width / num_h_slices;
  const int64_t y0 = sy * height / num_v_slices;
  return {x0, y0, (sx + cells_across) * width / num_h_slices - x0, (sy + cells_down) * height / num_v_slices - y0};
}

// The median predictor: median(L, T, L + T - TL).
inline int32_t median_prediction(int32_t left, int32_t top, int32_t top_left) {
  const int32_t gradient = left + top - top_left;
  const int32_t low = left < top ? left : top;
  const int32_t high = left < top ? top : left;
  return gradient < low ? low : (gradient > high ? high : gradient);
}

// The three prediction rows of a slice, kept in `storage`: current, top and
// top-top, each `width` + 6 samples with column x at entry x + 3, so that the
// neighbours at the slice edges are read without tests. Samples are the
// 16-bit values read as signed. All start at 0, so rows above the slice read
// as 0. Before each row, begin_row() sets the edge columns as FFV1 defines
// them: LL of the first column is 0, L of the first column is T, and TR of
// the last column is T.
struct PredictionRows {
  int32_t* current;
  int32_t* top;
  int32_t* top_top;
  int64_t width;

  PredictionRows(std::vector<int32_t>& storage, int64_t slice_width) : width(slice_width) {
    const size_t stride = static_cast<size_t>(slice_width) + 6;
    storage.assign(3 * stride, 0);
    current = storage.data() + 3;
    top = current + stride;
    top_top = top + stride;
  }

  void begin_row() {
    current[-2] = 0;
    current[-1] = top[0];
    top[width] = top[width - 1];
  }

  // The current row becomes the top row.
  void end_row() {
    int32_t* const recycled = top_top;
    top_top = top;
    top = current;
    current = recycled;
  }
};

// The context and the prediction of each column of a row of PredictionRows,
// column after column, as a coder's run of a row asks for them. The context
// sums the five tables of a quantisation set, each indexed by the low byte
// of its neighbour difference. The neighbours are carried from column to
// column in locals, so that each column loads only TR (and TT); with
// `far_neighbours` false the context leaves out tables 3 and 4 (LL - L and
// TT - T), which must then be all 0, as in the encoder's set 0.
template <bool far_neighbours>
struct RowNeighbours {
  const int32_t* top;
  const int32_t* top_top;
  const int16_t (*set_tables)[256];
  int32_t left_left;
  int32_t left;
  int32_t top_left;
  int32_t above;

  // At column 0 of the current row; begin_row() has set its edges.
  RowNeighbours(const PredictionRows& rows, const int16_t (*set_tables)[256])
      : top(rows.top),
        top_top(rows.top_top),
        set_tables(set_tables),
        left_left(rows.current[-2]),
        left(rows.current[-1]),
        top_left(rows.top[-1]),
        above(rows.top[0]) {}

  // The context of column x, the columns before it having been passed; its
  // prediction into `prediction`. The neighbours then move on to column
  // x + 1, all but L, which is the sample of column x: pass() gives it.
  int32_t context(ptrdiff_t x, int32_t& prediction) {
    const int32_t top_right = top[x + 1];
    int32_t context = set_tables[0][(left - top_left) & 255] + set_tables[1][(top_left - above) & 255] +
                      set_tables[2][(above - top_right) & 255];
    if (far_neighbours) {
      context += set_tables[3][(left_left - left) & 255] + set_tables[4][(top_top[x] - above) & 255];
    }
    prediction = median_prediction(left, above, top_left);
    left_left = left;
    top_left = above;
    above = top_right;
    return context;
  }

  void pass(int32_t sample) { left = sample; }
};

// Whether table 3 or 4 of a quantisation set has a level other than 0, so
// that contexts need RowNeighbours<true>.
bool uses_far_neighbours(const int16_t (*set_tables)[256]);

// The header of a slice: nine unsigned integers coded on one context, in
// the order of the members (RFC 9043, SliceHeader). Place and size count
// cells of the slice grid.
struct SliceHeader {
  uint32_t slice_x;
  uint32_t slice_y;
  uint32_t width_minus1;       // slice width - 1
  uint32_t height_minus1;      // slice height - 1
  uint32_t quant_set;          // quant_table_set_index of the plane
  uint32_t chroma_quant_set;   // of the chroma planes, which a gray stream lacks
  uint32_t picture_structure;  // 3: progressive
  uint32_t sar_num;            // sample aspect ratio, 0 / 1: unknown
  uint32_t sar_den;

  // Calls visit(field) on every field, in coding order.
  template <class Visit>
  void for_each_field(Visit visit) {
    for (uint32_t* field : {&slice_x, &slice_y, &width_minus1, &height_minus1, &quant_set, &chroma_quant_set,
                            &picture_structure, &sar_num, &sar_den}) {
      visit(*field);
    }
  }
};

// A quantisation table as a stream stores it: the lengths of its runs of
// equal levels over its first kQuantRunEntries entries, 0..127 (level k
// covers the k-th run); the other half mirrors them.
constexpr int kQuantRunEntries = 128;

struct QuantRuns {
  const int* lengths;
  int count;
};

// The source tables of the encoder's two quantisation sets, by their runs:
//   nine-level: 0-4 | 5-12 | 13-26 | 27-55 | 56-127   (five levels, 0..4)
//   five-level: 0-10 | 11-49 | 50-127                  (three levels, 0..2)
//   zero:       0-127                                  (one level)
// Set 0 takes nine-level, nine-level, nine-level, zero, zero for its five
// tables; set 1 nine-level, nine-level, five-level, five-level, five-level.
QuantRuns encoder_quant_runs(int set, int table);

// A stream may carry at most this many quantisation sets.
constexpr int kMaxQuantSets = 8;

// Which quantisation sets an encoder writes into its record.
enum class TableSets : int32_t {
  classic = 0,  // the two sets above
  wide = 1,     // kWideSetCount sets for 16-bit data, the two above first
};
constexpr int kWideSetCount = 8;

int quant_set_count(TableSets family);

// Table `table` of set `set` of a family; for TableSets::classic the same
// as encoder_quant_runs.
QuantRuns quant_runs(TableSets family, int set, int table);

// Builds the five tables of one quantisation set in order. Table k's levels
// are scaled by the product of 2n - 1 over the tables before it (n: their
// numbers of levels), so that the sum of one entry of each table is a
// distinct context number for every combination of levels, of magnitude
// below context_count() = (product + 1) / 2.
class QuantSetBuilder {
 public:
  // Fills `table` from `runs` (lengths adding up to kQuantRunEntries):
  // entry i of run k is k times the scale; entries 128..255 stand for
  // negative differences and mirror 1..127, with -128 mapped like -127, so
  // the table is odd around 0. False, leaving `table` unfilled, when the
  // set would need more than kMaxContexts contexts.
  bool add_table(QuantRuns runs, int16_t table[256]);

  int32_t context_count() const { return static_cast<int32_t>((scale + 1) / 2); }

 private:
  int64_t scale = 1;
};

}  // namespace kest::ffv1
