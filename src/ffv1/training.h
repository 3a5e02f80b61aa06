// Learning initial context states from sample frames.
//
// A slice starts every state of every context afresh; where the record
// carries initial states, they stand where the data's statistics are, so a
// small slice or a flat area does not pay for learning them first. What a
// state's start decides is the cost of the first decisions coded on it in
// each slice, so the trainer keeps, for every state of every context, the
// first kTrainingWindow decisions of each slice, and settles on the start
// that codes those cheapest under the coder's transition table, the
// decisions after them counted at the state where the window leaves them
// (which tells a start that ends in a trap from one that does not): simulated,
// not merely the share of 1s, since the tables have traps (under the custom
// table a run of 1s from 128 stops at 242, while 243 or more climb to 252
// and 253 to 255 stay put, a cost of 0.02 bit a decision or less).
//
// The record codes each context's states as differences from the context
// before it, so a start that differs from its neighbour's costs a few bits
// once; the trainer charges that too, and a state without decisions takes
// its neighbour's start for free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffv1/range_coder.h"

namespace kest::ffv1 {

constexpr int kTrainingWindow = 32;

// How many samples the frames an encoder trains on hold at most: a small
// volume trains on all its slices, a large frame on one frame alone.
constexpr size_t kTrainingSamples = size_t{1} << 18;

// Of those, how many samples choose the context sets (every set codes
// them): the choice is as good on a share of the frames, and costs no more
// than coding the whole sample once.
constexpr size_t kChoosingSamples = kTrainingSamples / 8;

// The frames, out of the `available` at hand (at least one), that an
// encoder trains on: as many as `budget` samples hold, and at least one,
// each the first of an equal share of them, in order; so frame 0 always. A
// volume whose first slices are unlike the rest (the edge of a scan) trains
// on what its frames hold on the whole.
std::vector<size_t> training_frames(size_t available, size_t frame_samples, size_t budget = kTrainingSamples);

class StateTrainer {
 public:
  // For a set of `contexts` contexts. A trainer for a table that moves no
  // state (`static_table`) keeps only how many of each state's decisions
  // were 1s, all that a fixed probability's cost depends on.
  explicit StateTrainer(int32_t contexts, bool static_table = false);

  // Records the decisions by which RangeEncoder::put_symbol codes the signed
  // `value` on context `context`.
  void observe(int32_t context, int32_t value) {
    if (value == 0) {
      record(context, 0, true);
      return;
    }
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    const int e = 31 - __builtin_clz(magnitude);
    record(context, 0, false);
    for (int i = 0; i < e; ++i) record(context, 1 + (i < 9 ? i : 9), true);
    record(context, 1 + (e < 9 ? e : 9), false);
    for (int i = e - 1; i >= 0; --i) record(context, 22 + (i < 9 ? i : 9), (magnitude >> i) & 1);
    record(context, 11 + (e < 10 ? e : 10), value < 0);
  }

  // Ends a slice: the decisions after it start from the initial states again.
  void end_slice();

  // The initial states, kContextSize per context, that code the recorded
  // beginnings cheapest under the transition table `table` (for a static
  // trainer, one that moves no state: std::logic_error otherwise).
  std::vector<uint8_t> settle(const uint8_t table[256]);

  // For a static trainer, after settle(): what the recorded decisions cost
  // on the settled states, in bits.
  double coded_bits() const { return settled_bits; }

 private:
  void record(int32_t context, int index, bool bit) {
    const size_t slot = static_cast<size_t>(context) * 32 + static_cast<size_t>(index);
    uint8_t& length = window_length[slot];
    if (length >= window) {
      ++tail_count[slot];
      tail_ones[slot] += bit;
      return;
    }
    if (length == 0) touched.push_back(static_cast<uint32_t>(slot));
    window_bits[slot] |= uint64_t{bit} << length;
    ++length;
  }

  // The opening decisions of one state in one slice: bit i is decision i;
  // and how many followed them, and how many of those were 1s.
  struct Opening {
    uint32_t slot;
    uint32_t length;
    uint64_t bits;
    uint32_t tail_count;
    uint32_t tail_ones;
  };

  std::vector<uint8_t> settle_static();

  int32_t context_count;
  uint8_t window;                        // kTrainingWindow, or 0 for a static table: all decisions are the tail
  double settled_bits = 0;               // what a static trainer's decisions cost on its settled states
  std::vector<uint64_t> window_bits;     // of the slice at hand, per state (none for a static table)
  std::vector<uint8_t> window_length;
  std::vector<uint32_t> tail_count;      // decisions past the window
  std::vector<uint32_t> tail_ones;
  std::vector<uint32_t> touched;         // states with decisions in the slice at hand
  std::vector<Opening> openings;         // of the slices ended
};

// Learns, from the integers coded on the contexts of a stream's sets, which
// contexts would code their exponent decisions from the tenth on cheaper
// on an exponent chain than on one state, and the probability of each of
// the chain's steps. Those decisions move in a pattern one state cannot
// follow (the tenth nearly always a 1, the fourteenth about one time in
// three, then a 0), so contexts of large residuals (noise across the whole
// range) save more than a bit a sample.
class ChainTrainer {
 public:
  // For sets of `contexts[set]` contexts each, `sets` of them.
  ChainTrainer(const int32_t* contexts, int32_t sets);

  // Records the exponent decisions of `value` on context `context` of set
  // `set`.
  void observe(int32_t set, int32_t context, int32_t value) {
    if (value == 0) return;
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    const int e = 31 - __builtin_clz(magnitude);
    if (e < 9) return;
    uint32_t* steps = counts[static_cast<size_t>(set)].data() + static_cast<size_t>(context) * kChainLength * 2;
    for (int i = 9; i <= e; ++i) {
      const int step = i - 9 < kChainLength ? i - 9 : kChainLength - 1;
      ++steps[2 * step + (i < e)];
    }
  }

  struct Chain {
    uint8_t wanted[kChainLength];          // each step's probability of a 1, in 256ths
    std::vector<std::vector<bool>> joins;  // per set, per context: starts on the chain
    double saved_bits;                     // what the joining contexts save, roughly
  };

  // The chain, and the contexts that code cheaper on it than on one fixed
  // state: chosen in turns, each turn's chain learned from the contexts the
  // turn before chose.
  Chain settle() const;

 private:
  std::vector<std::vector<uint32_t>> counts;  // per set: per context and step, 0s then 1s
};

}  // namespace kest::ffv1
