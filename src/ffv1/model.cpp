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

}  // namespace

QuantRuns encoder_quant_runs(int set, int table) { return kSetSources[set][table]; }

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
