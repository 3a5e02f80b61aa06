/*
 * Prepares the training that picks the starting states of the range coder's contexts.
 * training_frames spreads the frames to train on evenly within a sample budget. StateTrainer
 * gathers, for each slice, one opening per context slot it touched: the first decisions as bits
 * plus counts of the rest. settle then picks each slot's start to minimise estimated coding cost
 * plus the cost of recording that start as a difference from the same slot of the previous
 * context. ChainTrainer pools per-step decision counts across contexts into one shared chain of
 * states and decides which contexts join it.
 */
#include "ffv1/training.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ffv1/model.h"
#include "ffv1/range_coder.h"

namespace kest::ffv1 {

std::vector<size_t> training_frames(size_t available, size_t frame_samples, size_t budget) {
  // With 10 frames available, 100 samples each and a budget of 450, fit is 4 and the frames are 0,
  // 2, 5 and 7 (i * 10 / 4, rounded down).
  const size_t fit = frame_samples == 0 ? available : budget / frame_samples;
  // At least one frame is kept even when the budget fits none; with nothing available it is frame
  // 0.
  const size_t count = std::max<size_t>(1, std::min(available, fit));
  std::vector<size_t> frames(count);
  for (size_t i = 0; i < count; ++i) frames[i] = i * available / count;
  return frames;
}

namespace {

// Costs in 1/64 bit.
constexpr int kCostScale = 64;

// What a difference between neighbouring starts costs in the record: a
// signed integer of its size on an adaptive context, roughly.
uint32_t difference_cost(int difference) {
  if (difference == 0) return kCostScale / 8;
  const uint32_t magnitude = static_cast<uint32_t>(difference < 0 ? -difference : difference);
  // exponent is floor(log2(magnitude)): a difference of 5 gives 2, so the cost is 64 * 7 = 448, or
  // 7 bits; a difference of 1 costs 3 bits and 0 costs 1/8 bit.
  const uint32_t exponent = 31 - static_cast<uint32_t>(__builtin_clz(magnitude));
  return kCostScale * (2 * exponent + 3);
}

}  // namespace

// A window of 0 marks the static trainer. The per-slot vectors hold one entry per state of each
// context.
StateTrainer::StateTrainer(int32_t contexts, bool static_table)
    : context_count(contexts),
      window(static_table ? 0 : kTrainingWindow),
      window_bits(static_table ? 0 : static_cast<size_t>(contexts) * kContextSize, 0),
      window_length(static_cast<size_t>(contexts) * kContextSize, 0),
      tail_count(static_cast<size_t>(contexts) * kContextSize, 0),
      tail_ones(static_cast<size_t>(contexts) * kContextSize, 0) {}

void StateTrainer::end_slice() {
  // Each slot touched in the slice becomes one opening. Its counters then reset so the next
  // slice's decisions start from a fresh start state.
  for (const uint32_t slot : touched) {
    openings.push_back({slot, window_length[slot], window_bits[slot], tail_count[slot], tail_ones[slot]});
    window_bits[slot] = 0;
    window_length[slot] = 0;
    tail_count[slot] = 0;
    tail_ones[slot] = 0;
  }
  touched.clear();
}

std::vector<uint8_t> StateTrainer::settle(const uint8_t table[256]) {
  // This closes the last slice so that its decisions are counted too.
  end_slice();
  uint8_t after_one[256];
  uint8_t after_zero[256];
  derive_next_states(table, after_one, after_zero);
  if (window == 0) {
    for (int s = 1; s < 256; ++s) {
      // A static table must map every state from 1 up to itself on both a 1 and a 0.
      if (after_one[s] != s || after_zero[s] != s) {
        throw std::logic_error("FFV1: a static trainer settles only under a table that moves no state");
      }
    }
    return settle_static();
  }
  uint32_t cost[256][2];
  for (int s = 1; s < 256; ++s) {
    // At s = 192 a 1 costs -log2(0.75) * 64, about 27, and a 0 costs -log2(0.25) * 64 = 128.
    cost[s][1] = static_cast<uint32_t>(std::lround(-std::log2(s / 256.0) * kCostScale));
    cost[s][0] = static_cast<uint32_t>(std::lround(-std::log2((256 - s) / 256.0) * kCostScale));
  }
  // Starts tried: every sixteenth state and the top ones, where the
  // tables' fixed points lie; then every state within 8 of the best.
  std::vector<int> coarse;
  for (int s = 8; s < 240; s += 16) coarse.push_back(s);
  for (int s = 240; s < 256; s += 3) coarse.push_back(s);
  coarse.push_back(255);

  std::sort(openings.begin(), openings.end(),
            [](const Opening& a, const Opening& b) { return a.slot < b.slot; });
  std::vector<uint8_t> states(static_cast<size_t>(context_count) * kContextSize, kInitialState);
  size_t next = 0;
  for (size_t slot = 0; slot < states.size(); ++slot) {
    // A start is recorded relative to the same slot of the previous context; the first context is
    // recorded relative to kInitialState.
    const int before = slot < kContextSize ? kInitialState : states[slot - kContextSize];
    states[slot] = static_cast<uint8_t>(before);
    // A slot with no openings keeps before, which costs only a zero difference.
    if (next >= openings.size() || openings[next].slot != slot) continue;
    size_t end = next;
    while (end < openings.size() && openings[end].slot == slot) ++end;
    uint64_t best_cost = UINT64_MAX;
    const auto consider = [&](int start) {
      uint64_t total = difference_cost(start - before);
      // An opening's cost stops being added once the total can no longer beat the best.
      for (size_t k = next; k < end && total < best_cost; ++k) {
        uint32_t state = static_cast<uint32_t>(start);
        for (uint32_t i = 0; i < openings[k].length; ++i) {
          // The recorded bits are replayed from bit 0 upward, each one moving the state through
          // the table.
          const uint32_t bit = static_cast<uint32_t>(openings[k].bits >> i) & 1;
          total += cost[state][bit];
          state = bit ? after_one[state] : after_zero[state];
        }
        // Decisions past the window were only counted, so they are priced at the state reached at
        // the window's end.
        total += uint64_t{openings[k].tail_ones} * cost[state][1] +
                 uint64_t{openings[k].tail_count - openings[k].tail_ones} * cost[state][0];
      }
      if (total < best_cost) {
        best_cost = total;
        states[slot] = static_cast<uint8_t>(start);
      }
    };
    // before is tried first, and since only a strictly lower total replaces the best, a tie keeps
    // it.
    consider(before);
    for (const int start : coarse) consider(start);
    const int centre = states[slot];
    // This refines around the best coarse start, within 8 either side and inside 1 to 255.
    for (int start = centre - 8 < 1 ? 1 : centre - 8; start <= centre + 8 && start < 256; ++start) {
      if (start != centre) consider(start);
    }
    next = end;
  }
  openings.clear();
  return states;
}

// A start under a table that moves no state is a fixed probability: what
// its decisions cost depends only on how many were 1s, and is worked out
// exactly here. The best start is about that share of 256, pulled towards
// the start before it by the cost of their difference in the record.
std::vector<uint8_t> StateTrainer::settle_static() {
  double bits_of_one[256];  // what a 1 costs on state s, in bits; a 0 on s costs bits_of_one[256 - s]
  for (int s = 1; s < 256; ++s) bits_of_one[s] = -std::log2(s / 256.0);
  std::vector<uint8_t> states(static_cast<size_t>(context_count) * kContextSize, kInitialState);
  settled_bits = 0;
  for (size_t slot = 0; slot < states.size(); ++slot) {
    const int before = slot < kContextSize ? kInitialState : states[slot - kContextSize];
    states[slot] = static_cast<uint8_t>(before);
    const double ones = tail_ones[slot];
    const double zeros = tail_count[slot] - tail_ones[slot];
    // With no decisions the slot keeps before.
    if (ones + zeros == 0) continue;
    const auto decisions_bits = [&](int start) {
      return ones * bits_of_one[start] + zeros * bits_of_one[256 - start];
    };
    const auto total = [&](int start) {
      return static_cast<double>(difference_cost(start - before)) / kCostScale + decisions_bits(start);
    };
    // With 3 ones and 1 zero the centre is 192, so starts 184 to 200 are tried alongside before.
    const int centre = std::clamp(static_cast<int>(std::lround(256 * ones / (ones + zeros))), 1, 255);
    double best = total(before);
    for (int start = std::max(1, centre - 8); start <= std::min(255, centre + 8); ++start) {
      const double here = total(start);
      if (here < best) {
        best = here;
        states[slot] = static_cast<uint8_t>(start);
      }
    }
    // settled_bits sums decision costs only, without the difference costs.
    settled_bits += decisions_bits(states[slot]);
  }
  return states;
}

ChainTrainer::ChainTrainer(const int32_t* contexts, int32_t sets) {
  for (int32_t set = 0; set < sets; ++set) {
    // The counts are laid out per context, then per step of the chain, as a pair of 0s and 1s.
    counts.emplace_back(static_cast<size_t>(contexts[set]) * kChainLength * 2, 0);
  }
}

ChainTrainer::Chain ChainTrainer::settle() const {
  Chain chain{};
  // Every context starts as joined, so the first turn pools all of them.
  for (const std::vector<uint32_t>& set : counts) chain.joins.emplace_back(set.size() / (2 * kChainLength), true);
  // What `zeros` 0s and `ones` 1s cost on one state at their share of 1s.
  const auto one_state = [](double zeros, double ones) {
    const double all = zeros + ones;
    // This is the cost at the context's own best fixed share: 1 zero and 1 one cost 2 bits.
    return (zeros > 0 ? -zeros * std::log2(zeros / all) : 0) + (ones > 0 ? -ones * std::log2(ones / all) : 0);
  };
  // Each turn pools the joined contexts, sets the chain's states from them, then re-decides each
  // context's membership against those states.
  for (int turn = 0; turn < 3; ++turn) {
    double zeros[kChainLength] = {};
    double ones[kChainLength] = {};
    for (size_t set = 0; set < counts.size(); ++set) {
      for (size_t context = 0; context < chain.joins[set].size(); ++context) {
        if (!chain.joins[set][context]) continue;
        for (int step = 0; step < kChainLength; ++step) {
          zeros[step] += counts[set][(context * kChainLength + step) * 2];
          ones[step] += counts[set][(context * kChainLength + step) * 2 + 1];
        }
      }
    }
    double bits_of_one[kChainLength];
    double bits_of_zero[kChainLength];
    for (int step = 0; step < kChainLength; ++step) {
      // The half-count smoothing turns empty counts into a share of 0.5, which is state 128. The
      // state is clamped to 2 to 254.
      const double share = (ones[step] + 0.5) / (zeros[step] + ones[step] + 1);
      const int state = std::clamp(static_cast<int>(std::lround(256 * share)), 2, 254);
      chain.wanted[step] = static_cast<uint8_t>(state);
      bits_of_one[step] = -std::log2(state / 256.0);
      bits_of_zero[step] = -std::log2((256 - state) / 256.0);
    }
    chain.saved_bits = 0;
    for (size_t set = 0; set < counts.size(); ++set) {
      for (size_t context = 0; context < chain.joins[set].size(); ++context) {
        const uint32_t* steps = counts[set].data() + context * kChainLength * 2;
        double all_zeros = 0;
        double all_ones = 0;
        double on_chain = 0;
        for (int step = 0; step < kChainLength; ++step) {
          all_zeros += steps[2 * step];
          all_ones += steps[2 * step + 1];
          on_chain += steps[2 * step] * bits_of_zero[step] + steps[2 * step + 1] * bits_of_one[step];
        }
        const double saved = one_state(all_zeros, all_ones) - on_chain;
        // A context with no decisions never joins, and one joins only if the chain beats its own
        // best fixed state.
        chain.joins[set][context] = all_zeros + all_ones > 0 && saved > 0;
        // saved_bits is reset every turn, so it reflects the last turn's chain.
        if (chain.joins[set][context]) chain.saved_bits += saved;
      }
    }
  }
  return chain;
}

}  // namespace kest::ffv1
