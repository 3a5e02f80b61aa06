#include "ffv1/model.h"

namespace kest::ffv1 {
namespace {

constexpr int kNineLevelRuns[] = {5, 8, 14, 29, 72};
constexpr int kFiveLevelRuns[] = {11, 39, 78};
constexpr int kZeroRuns[] = {128};

constexpr QuantRuns kNineLevel = {kNineLevelRuns, 5};
constexpr QuantRuns kFiveLevel = {kFiveLevelRuns, 3};
constexpr QuantRuns kZero = {kZeroRuns, 1};

constexpr QuantRuns kSetSources[2][5] = {
    {kNineLevel, kNineLevel, kNineLevel, kZero, kZero},
    {kNineLevel, kNineLevel, kFiveLevel, kFiveLevel, kFiveLevel},
};

// Tables for the wide family, by the magnitude of a difference's low byte:
// levels that double in width, so that small differences (smooth or
// near-flat data) are told apart finely and large ones, whose low byte a
// 16-bit difference beyond 127 makes alias anyway, coarsely.
//   fine:   0 | 1 | 2 | 3-4 | 5-8 | 9-16 | 17-32 | 33-64 | 65-127
//   medium: 0 | 1-2 | 3-6 | 7-14 | 15-30 | 31-127
//   coarse: 0 | 1-3 | 4-15 | 16-63 | 64-127
//   rough:  0 | 1-7 | 8-127
constexpr int kFineRuns[] = {1, 1, 1, 2, 4, 8, 16, 32, 63};
constexpr int kMediumRuns[] = {1, 2, 4, 8, 16, 97};
constexpr int kCoarseRuns[] = {1, 3, 12, 48, 64};
constexpr int kRoughRuns[] = {1, 7, 120};

constexpr QuantRuns kFine = {kFineRuns, 9};
constexpr QuantRuns kMedium = {kMediumRuns, 6};
constexpr QuantRuns kCoarse = {kCoarseRuns, 5};
constexpr QuantRuns kRough = {kRoughRuns, 3};

// The wide family: the two classic sets, then sets from fine to none, so
// that a slice can take as many contexts as its data can fill.
constexpr QuantRuns kWideSources[kWideSetCount][5] = {
    {kNineLevel, kNineLevel, kNineLevel, kZero, kZero},
    {kNineLevel, kNineLevel, kFiveLevel, kFiveLevel, kFiveLevel},
    {kFine, kFine, kFine, kZero, kZero},
    {kMedium, kMedium, kMedium, kZero, kZero},
    {kCoarse, kCoarse, kCoarse, kZero, kZero},
    {kRough, kRough, kRough, kZero, kZero},
    {kMedium, kMedium, kCoarse, kRough, kRough},
    {kZero, kZero, kZero, kZero, kZero},
};

}  // namespace

QuantRuns encoder_quant_runs(int set, int table) { return kSetSources[set][table]; }

int quant_set_count(TableSets family) { return family == TableSets::wide ? kWideSetCount : 2; }

QuantRuns quant_runs(TableSets family, int set, int table) {
  return family == TableSets::wide ? kWideSources[set][table] : kSetSources[set][table];
}

bool QuantSetBuilder::add_table(QuantRuns runs, int16_t table[256]) {
  const int64_t next_scale = scale * (2 * runs.count - 1);
  if (next_scale > 2 * int64_t{kMaxContexts}) return false;
  int index = 0;
  for (int level = 0; level < runs.count; ++level) {
    for (int i = 0; i < runs.lengths[level]; ++i) table[index++] = static_cast<int16_t>(scale * level);
  }
  for (int i = 1; i < 128; ++i) table[256 - i] = static_cast<int16_t>(-table[i]);
  table[128] = static_cast<int16_t>(-table[127]);
  scale = next_scale;
  return true;
}

bool uses_far_neighbours(const int16_t (*set_tables)[256]) {
  for (int table = 3; table < 5; ++table) {
    for (int i = 0; i < 256; ++i) {
      if (set_tables[table][i] != 0) return true;
    }
  }
  return false;
}

}  // namespace kest::ffv1
