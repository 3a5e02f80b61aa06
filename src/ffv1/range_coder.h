// Adaptive binary range coder of FFV1 (RFC 9043, section 3.8.1).
//
// A decision is coded on a one-byte state s, the estimated chance in 1/256
// that the decision is 1. The coding interval [low, low + range) is split as
//
//     low                      low + range - r1             low + range
//      |-------- 0: range - r1 --------|---------- 1: r1 ----------|
//
// with r1 = range * s / 256, so a 0 keeps the lower part and a 1 the upper.
// When range falls below 0x100 the top byte of low is final except for a
// possible carry (low reaching 0x10000 later). The encoder keeps such bytes
// in the bits of a 64-bit low above its 16-bit window, where a carry simply
// runs into them, and writes the older four of them once there are five
// (the newest byte is the one a carry reaches most often). A carry that runs
// past them is added to the bytes already written: the last byte that is not
// 0xFF goes up by one and the 0xFF bytes after it become 0x00. That is the
// same arithmetic as holding a byte back, with its run of 0xFF bytes, until
// the carry question is settled, and gives the same bytes. The stream never
// carries past its first byte, since low + range starts at 0xFF00 and the
// interval only shrinks. finish() drops the very last byte, which a reader
// does not need.
//
// Integers are coded on a context of 32 states:
//
//     index  0      zero flag (1 means the value is 0)
//     1..10         exponent e in unary: i-th 1 on 1 + min(i, 9), closing 0
//                   on 1 + min(e, 9)
//     11..21        sign, on 11 + min(e, 10)
//     22..31        mantissa bit i (e - 1 down to 0) on 22 + min(i, 9)
//
// where e is the index of the highest 1 bit of the magnitude.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kest::ffv1 {

// The states of one context, on which one integer is coded.
constexpr int kContextSize = 32;

// The default state transition table of RFC 9043 (section 3.8.1.4).
const uint8_t* default_state_transition();

// The custom state transition table, used by coder_type 2; a configuration
// record stores it as differences from the default table.
const uint8_t* custom_state_transition();

// The custom table with its top states rising: under 1s, 252 goes to 253,
// 253 to 254 and 254 to 255 (and so, under 0s, 4 to 3, 3 to 2 and 2 to 1),
// where the custom table holds 252 fixed. A decision that is nearly always
// the same (the zero flag of a flat area) then costs 0.006 bit rather than
// 0.023. A record stores it like the custom table.
const uint8_t* rising_state_transition();

// The rising table with no fixed point short of the top: under 1s, 242
// goes to 243 (and so, under 0s, 14 to 13) where the custom table holds it.
// A flat slice's zero flag, from state 128, is coded 0 once (its first
// sample) and then 1 for every sample: under the rising table that run
// stops at 242 and costs 0.08 bit a decision; under this one it goes on up
// to 255 and costs 0.006. Other data can code larger with it, the more
// extreme states being slower to leave.
const uint8_t* open_state_transition();

// Every state its own successor: a coder's probabilities stay where the
// initial states put them, as in a static model. Only initial states learned
// from the very samples a stream codes make it pay (a small volume trained
// on all its slices); there it saves what an adaptive table spends moving
// around probabilities that do not change. A record stores it like the
// custom table.
const uint8_t* frozen_state_transition();

// The exponent decisions of an integer from its tenth on (exponent bits 9
// and up) share one state in every context, though the chance that the
// exponent goes on falls at every step: for full-range noise from 62 in 63
// at the tenth to 2 in 3 at the fourteenth, and then nothing. A chain of
// `length` states, one for each step in turn, codes each step at a
// probability of its own: a 1 leads from a chain state to the next (the last
// stays), a 0 back to the first, where the next integer's tenth decision
// starts. Each chain state is the one `wanted` for its step where that is
// free, else the nearest free one (neither 1, 128, 255, another chain state
// nor the mirror 256 - s of one); what was placed goes to `chain`.
//
// `table` is `base` with the chain laid in. No move of a state outside the
// chain leads into it, or into the chain's mirrors, from which the moves
// under 0s into the chain derive: only a context that starts on the chain
// ever codes on it. A move of `base` that led into those states goes on past
// them in the direction it went (so the top states stay reachable).
void chain_state_transition(const uint8_t base[256], const uint8_t* wanted, int length, uint8_t* chain,
                            uint8_t table[256]);

// The steps of the exponent chain an encoder lays in: the exponent decisions
// from the tenth to the sixteenth, all a 16-bit residual has.
constexpr int kChainLength = 7;

// The next-state tables a coder derives from a state transition table: after
// a 1, state i becomes table[i]; after a 0, state 256 - i becomes
// 256 - table[i]. State 0 (never coded on) stays 0 after a 0.
void derive_next_states(const uint8_t table[256], uint8_t after_one[256], uint8_t after_zero[256]);

class RangeEncoder {
 public:
  // Output begins at the current end of `out`; bytes already there are never
  // read or changed. `out` must outlive the coder, and nothing else may
  // change it until finish(): the coder writes through a pointer into it,
  // growing it ahead of the bytes written.
  explicit RangeEncoder(std::vector<uint8_t>& out);

  // Derives the next-state tables from `table`; states already held by
  // callers keep their values.
  void set_state_transition(const uint8_t table[256]);

  void put_bit(uint8_t& state, bool bit) {
    Registers r = registers;
    code_bit(r, state, bit);
    registers = r;
  }

  // Codes `value` on the kContextSize states at `context`. Any int is codable: the
  // magnitude is taken in unsigned arithmetic, so -2147483648 is coded as the
  // magnitude 2^31 (exponent 31) with a negative sign, and a decoder working
  // in unsigned arithmetic gets -2147483648 back. Without `is_signed` only the
  // magnitude is coded.
  void put_symbol(uint8_t* context, int value, bool is_signed) {
    const auto only = [context, value](size_t) { return Symbol{context, value}; };
    if (is_signed) {
      code_symbols<true>(1, only);
    } else {
      code_symbols<false>(1, only);
    }
  }

  // One integer of a run: its value and its 32 states.
  struct Symbol {
    uint8_t* context;
    int value;
  };

  // Codes `count` signed integers one after another, exactly as that many
  // put_symbol calls would; `next(i)` gives integer i as a Symbol and is
  // called once for each i, in order from 0. The coder stays in registers
  // for the whole run, which is how a slice codes a row of samples.
  template <class Next>
  void put_signed_symbols(size_t count, Next next) {
    code_symbols<true>(count, next);
  }

  // Codes `count` integers of 0 on the states at `context`, as that many
  // put_symbol(context, 0, ...) calls would: each is a 1 on the zero flag.
  // This is a flat area, where nothing but the coder moves: once the flag's
  // state no longer moves under a 1 (a fixed point of the table), only
  // range and low do.
  void put_zeros(uint8_t* context, size_t count);

  // Terminates the stream and returns the number of bytes this coder
  // appended. The coder is spent afterwards.
  uint64_t finish();

 private:
  // The part of the coder that every decision changes. A run of decisions
  // works on a local copy, which the compiler can keep in registers: a store
  // to a state (a byte) might change any member of the coder, but no local
  // whose address is never taken.
  struct Registers {
    // Bits 0..15: the coding window. Above: `pending` bytes not yet
    // written, the newest lowest, their carries already added in; above
    // those, a carry into the bytes already written.
    uint64_t low;
    uint32_t range;
    int pending;
    uint8_t* cursor;  // where the next byte goes
    uint8_t* limit;   // end of the room in `out`
  };

  // A decision by masks rather than by a branch, so that random bits
  // (mantissas, signs) do not cost a mispredicted jump each. The part kept
  // is range * s / 256 rounded down for a 1, and range minus that for a 0,
  // which is range * (256 - s) / 256 rounded up; so the new range is
  // (range * t + c) / 256 with t and c chosen before the multiplication,
  // and only two steps follow it.
  void code_bit(Registers& r, uint8_t& state, bool bit) {
    const uint32_t zero_mask = static_cast<uint32_t>(bit) - 1;  // all ones for a 0
    const uint32_t factor = (state ^ zero_mask) + (zero_mask & 257);  // s, or 256 - s
    const uint32_t range = (r.range * factor + (zero_mask & 255)) >> 8;
    r.low += (r.range - range) & ~zero_mask;
    r.range = range;
    state = next_state[bit][state];
    if (r.range < 0x100) renorm(r);
  }

  // Decisions whose bit is known where they are coded.
  void code_one(Registers& r, uint8_t& state) {
    const uint32_t r1 = (r.range * state) >> 8;
    r.low += r.range - r1;
    r.range = r1;
    state = next_state[1][state];
    if (r.range < 0x100) renorm(r);
  }
  void code_zero(Registers& r, uint8_t& state) {
    r.range -= (r.range * state) >> 8;
    state = next_state[0][state];
    if (r.range < 0x100) renorm(r);
  }

  // Integers are coded in a loop of their own, with the coder's registers in
  // locals, so that the decisions of a whole run stay in registers. `next`
  // is taken by value for the same reason: what it captures stays in
  // registers too.
  template <bool is_signed, class Next>
  void code_symbols(size_t count, Next next) {
    Registers r = registers;
    // In a run of 0s on one context (a flat area) each zero flag's state is
    // the one the previous decision left; it is taken from a local rather
    // than waiting for the store and load of the context's byte.
    uint8_t* zero_run_context = nullptr;
    uint8_t zero_run_state = 0;
    for (size_t n = 0; n < count; ++n) {
      const Symbol symbol = next(n);
      uint8_t* const context = symbol.context;
      if (symbol.value == 0) {
        uint8_t state = context == zero_run_context ? zero_run_state : context[0];
        code_one(r, state);
        context[0] = state;
        zero_run_context = context;
        zero_run_state = state;
        continue;
      }
      zero_run_context = nullptr;
      const uint32_t magnitude =
          symbol.value < 0 ? 0u - static_cast<uint32_t>(symbol.value) : static_cast<uint32_t>(symbol.value);
      const int e = 31 - __builtin_clz(magnitude);
      code_zero(r, context[0]);
      if (e < 9) {
        for (int i = 1; i <= e; ++i) code_one(r, context[i]);
        code_zero(r, context[e + 1]);
      } else {
        // Exponent 1s from the tenth on, and the closing 0, all on state 10,
        // and mantissa bits 9 and up, all on state 31: each state is held in
        // a local while it is used again and again, so that its next value
        // does not wait for a store and a load.
        for (int i = 1; i <= 9; ++i) code_one(r, context[i]);
        uint8_t state = context[10];
        for (int i = 9; i < e; ++i) code_one(r, state);
        code_zero(r, state);
        context[10] = state;
        state = context[31];
        for (int i = e - 1; i >= 9; --i) code_bit(r, state, (magnitude >> i) & 1);
        context[31] = state;
      }
      switch (e < 9 ? e : 9) {
        case 9: code_bit(r, context[30], (magnitude >> 8) & 1); [[fallthrough]];
        case 8: code_bit(r, context[29], (magnitude >> 7) & 1); [[fallthrough]];
        case 7: code_bit(r, context[28], (magnitude >> 6) & 1); [[fallthrough]];
        case 6: code_bit(r, context[27], (magnitude >> 5) & 1); [[fallthrough]];
        case 5: code_bit(r, context[26], (magnitude >> 4) & 1); [[fallthrough]];
        case 4: code_bit(r, context[25], (magnitude >> 3) & 1); [[fallthrough]];
        case 3: code_bit(r, context[24], (magnitude >> 2) & 1); [[fallthrough]];
        case 2: code_bit(r, context[23], (magnitude >> 1) & 1); [[fallthrough]];
        case 1: code_bit(r, context[22], magnitude & 1); [[fallthrough]];
        default: break;
      }
      if (is_signed) code_bit(r, context[11 + (e < 10 ? e : 10)], symbol.value < 0);
    }
    registers = r;
  }

  // Shifts the top byte of the window out once range has fallen below 0x100;
  // one pass always brings range back to 0x100 or more.
  void renorm(Registers& r) {
    r.low <<= 8;
    r.range <<= 8;
    if (++r.pending == 5) flush(r);
  }

  // Writes the four oldest of the five pending bytes, which lie in bits
  // 24..55 of low; bit 56 is a carry into the bytes written before them.
  void flush(Registers& r) {
    if (r.low >> 56) {
      carry_into(r.cursor);
      r.low &= (uint64_t{1} << 56) - 1;
    }
    if (r.limit - r.cursor < 4) {
      r.cursor = grow(r.cursor);
      r.limit = out.data() + out.size();
    }
    r.cursor[0] = static_cast<uint8_t>(r.low >> 48);
    r.cursor[1] = static_cast<uint8_t>(r.low >> 40);
    r.cursor[2] = static_cast<uint8_t>(r.low >> 32);
    r.cursor[3] = static_cast<uint8_t>(r.low >> 24);
    r.cursor += 4;
    r.low &= 0xFFFFFF;
    r.pending = 1;
  }

  // Adds a carry to the bytes written before `cursor`.
  static void carry_into(uint8_t* cursor);
  // Makes room for at least four more bytes behind `cursor` and returns
  // where `cursor` now points.
  uint8_t* grow(uint8_t* cursor);

  std::vector<uint8_t>& out;
  size_t start;  // index in `out` of this coder's first byte
  Registers registers;
  uint8_t next_state[2][256];  // after a 0, after a 1
};

// For a decision on whether `low` >= `r0` (a 1): sets `range`, `product`
// and `state` to their values for a 1, each given after it, where it is one,
// and leaves them where it is not. Conditional moves make the choice on
// x86-64; a compiler left to itself turns three choices on one condition into
// a branch, which a random bit mispredicts half the time.
[[gnu::always_inline]] inline void choose_on_one(uint32_t low, uint32_t r0, uint32_t& range, uint32_t range_if_one,
                                                 uint32_t& product, uint32_t product_if_one, uint32_t& state,
                                                 uint32_t state_if_one) {
#if defined(__x86_64__) && defined(__GNUC__)
  asm("cmpl %[r0], %[low]\n\t"
      "cmovae %[range_if_one], %[range]\n\t"
      "cmovae %[product_if_one], %[product]\n\t"
      "cmovae %[state_if_one], %[state]"
      : [range] "+r"(range), [product] "+r"(product), [state] "+r"(state)
      : [low] "r"(low), [r0] "r"(r0), [range_if_one] "r"(range_if_one), [product_if_one] "r"(product_if_one),
        [state_if_one] "r"(state_if_one)
      : "cc");
#else
  if (low >= r0) {
    range = range_if_one;
    product = product_if_one;
    state = state_if_one;
  }
#endif
}

class RangeDecoder {
 public:
  // Decodes the `size` bytes at `data`, which must stay valid while decoding.
  // Past its input the decoder reads zero bytes; it never reads outside it.
  RangeDecoder(const uint8_t* data, uint64_t size);

  void set_state_transition(const uint8_t table[256]);

  bool get_bit(uint8_t& state) {
    Registers r = registers;
    const bool bit = decide(r, state);
    registers = r;
    return bit;
  }

  int get_symbol(uint8_t* context, bool is_signed);

  // Decodes `count` signed integers one after another, exactly as that many
  // get_symbol calls would. For integer i, `row.context(i)` gives its
  // kContextSize states, and `row.take(i, value)` receives it before
  // integer i + 1 is asked for, so that the states of each integer may
  // depend on the ones before (a sample's context on its neighbours). The
  // decoder stays in registers for the whole run, and `row` is taken by
  // value so that what it holds does too; this is how a slice decodes a row
  // of samples.
  template <class Row>
  void get_signed_symbols(size_t count, Row row) {
    Registers r = registers;
    size_t n = 0;
    while (n < count) {
      uint8_t* context = row.context(n);
      uint8_t state = context[0];
      // A run of 0s: while the context stays the same (a flat area), each
      // zero flag's state is the one the decision before left, held in a
      // local rather than stored and loaded again.
      while (decide(r, state)) {
        row.take(n, 0);
        if (++n == count) {
          context[0] = state;
          registers = r;
          return;
        }
        uint8_t* const next = row.context(n);
        if (next != context) {
          context[0] = state;
          context = next;
          state = context[0];
        }
      }
      context[0] = state;
      row.take(n, decode_nonzero<true>(r, context));
      ++n;
    }
    registers = r;
  }

  // The byte at the read position (0 past the end); the coding state is not
  // touched.
  uint8_t get_byte() { return registers.cursor < data_end ? *registers.cursor++ : 0; }

  // How many input bytes the decoder has taken in. Reading a byte ahead of
  // the decisions it serves, it reaches the end of a stream that an encoder
  // finished (which leaves out the last byte, one a reader never needs)
  // right after the last decision; a slice decoder that stops short of its
  // size has bytes left over that no decision used.
  uint64_t position() const { return static_cast<uint64_t>(registers.cursor - data); }

 private:
  // The part of the decoder that every decision changes, copied into locals
  // for a run of decisions (see RangeEncoder::Registers). The decoder keeps
  // low below range; a damaged stream may break that, and then decodes
  // nonsense, but never reads outside its input: bytes are taken only while
  // `cursor` is below `end`.
  struct Registers {
    uint32_t low;
    uint32_t range;
    const uint8_t* cursor;  // the next byte to take in
    const uint8_t* end;     // where taking bytes in stops
  };

  // A decision whose bit the processor usually guesses right (zero flags,
  // exponents): a branch lets it run ahead into the decisions after it.
  [[gnu::always_inline]] bool decide(Registers& r, uint8_t& state) const {
    const uint32_t r1 = (r.range * state) >> 8;
    const uint32_t r0 = r.range - r1;
    bool bit;
    if (r.low < r0) {
      r.range = r0;
      state = next_state[0][state];
      bit = false;
    } else {
      r.low -= r0;
      r.range = r1;
      state = next_state[1][state];
      bit = true;
    }
    refill(r);
    return bit;
  }

  // A decision whose bit is random (a sign), taken by masks rather than by
  // a branch that would be mispredicted half the time; `r1` is
  // range * state / 256.
  [[gnu::always_inline]] uint32_t decide_by_mask(Registers& r, uint8_t& state, uint32_t r1) const {
    const uint32_t r0 = r.range - r1;
    const uint32_t bit = r.low >= r0;
    r.low -= r0 & (0u - bit);
    r.range = bit ? r1 : r0;
    state = next_state[bit][state];
    refill(r);
    return bit;
  }

  // A mantissa bit: a decision like decide_by_mask on `state`, with `r1`
  // known, that also works out r1 of the decision after it, whose state is
  // `next_if_zero` after a 0 here and `next_if_one` after a 1. Both
  // products of a possible range with the next state are formed while this
  // decision's comparison is being made, so that the multiplication is off
  // the chain of decisions that wait for each other. A range that is
  // renormalised is shifted by 8 bits, and its product then needs no shift:
  // (range << 8) * s / 256 = range * s. Both next states of `state` are looked
  // up before the bit is known, so that a state used again at once (the high
  // mantissa bits share one) waits only for a conditional move.
  [[gnu::always_inline]] uint32_t mantissa_bit(Registers& r, uint32_t& r1, uint8_t& state, uint32_t next_if_zero,
                                               uint32_t next_if_one) const {
    const uint32_t r0 = r.range - r1;
    uint32_t range = r0;
    uint32_t product = r0 * next_if_zero;
    uint32_t after = next_state[0][state];
    choose_on_one(r.low, r0, range, r1, product, r1 * next_if_one, after, next_state[1][state]);
    const uint32_t bit = r.low >= r0;
    r.low -= r0 & (0u - bit);
    r.range = range;
    state = static_cast<uint8_t>(after);
    if (r.range >= 0x100) {
      r1 = product >> 8;
    } else {
      r1 = product;
      r.range <<= 8;
      r.low <<= 8;
      if (r.cursor < r.end) r.low += *r.cursor++;
    }
    return bit;
  }

  // Shifts a byte in once range has fallen below 0x100; one pass always
  // brings range back to 0x100 or more.
  [[gnu::always_inline]] static void refill(Registers& r) {
    if (r.range >= 0x100) return;
    r.range <<= 8;
    r.low <<= 8;
    if (r.cursor < r.end) r.low += *r.cursor++;
  }

  // The integer coded on the 32 states at `context`, in the layout above;
  // a magnitude of 2^31 or more comes back as a negative int, 32 exponent
  // 1s as 0.
  //
  // Inlined into every run, whatever the compiler's own judgement, so that
  // the registers stay in registers.
  template <bool is_signed>
  [[gnu::always_inline]] int decode_symbol(Registers& r, uint8_t* context) const {
    if (decide(r, context[0])) return 0;
    return decode_nonzero<is_signed>(r, context);
  }

  // The rest of an integer whose zero flag was a 0: exponent, mantissa and
  // sign.
  template <bool is_signed>
  [[gnu::always_inline]] int decode_nonzero(Registers& r, uint8_t* context) const {
    int e = 0;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) {
      if (!decide(r, context[1 + i])) break;
      ++e;
    }
    if (e == 9) {
      // Exponent 1s from the tenth on, and the closing 0, all on state 10,
      // held in a local while it is used again and again.
      uint8_t state = context[10];
      while (decide(r, state)) {
        if (++e == 32) {
          context[10] = state;
          return 0;
        }
      }
      context[10] = state;
    }
    // Mantissa bits e - 1 down to 0, bit i on state 22 + min(i, 9), each
    // working out r1 of the next decision; the last, that of the sign.
    uint8_t& sign_state = context[11 + (e < 10 ? e : 10)];
    uint32_t magnitude = 1;
    uint32_t r1 = (r.range * (e == 0 ? sign_state : context[22 + (e < 10 ? e - 1 : 9)])) >> 8;
    if (e > 9) {
      // Mantissa bits 9 and up, all on state 31, held in a local.
      uint8_t state = context[31];
      for (int i = e - 1; i > 9; --i) {
        magnitude = 2 * magnitude + mantissa_bit(r, r1, state, next_state[0][state], next_state[1][state]);
      }
      magnitude = 2 * magnitude + mantissa_bit(r, r1, state, context[30], context[30]);
      context[31] = state;
    }
    switch (e < 9 ? e : 9) {
      case 9: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[30], context[29], context[29]); [[fallthrough]];
      case 8: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[29], context[28], context[28]); [[fallthrough]];
      case 7: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[28], context[27], context[27]); [[fallthrough]];
      case 6: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[27], context[26], context[26]); [[fallthrough]];
      case 5: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[26], context[25], context[25]); [[fallthrough]];
      case 4: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[25], context[24], context[24]); [[fallthrough]];
      case 3: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[24], context[23], context[23]); [[fallthrough]];
      case 2: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[23], context[22], context[22]); [[fallthrough]];
      case 1: magnitude = 2 * magnitude + mantissa_bit(r, r1, context[22], sign_state, sign_state); [[fallthrough]];
      default: break;
    }
    if (!is_signed) return static_cast<int>(magnitude);
    const uint32_t negative = 0u - decide_by_mask(r, sign_state, r1);
    return static_cast<int>((magnitude ^ negative) - negative);
  }

  const uint8_t* data;
  const uint8_t* data_end;
  Registers registers;
  uint8_t next_state[2][256];  // after a 0, after a 1
};

}  // namespace kest::ffv1
