// Range coder: byte results of single decisions and integers, the state
// tables, round trips under both tables, and the decoder's edges.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ffv1/range_coder.h"

using kest::ffv1::RangeDecoder;
using kest::ffv1::RangeEncoder;
using Bytes = std::vector<uint8_t>;

namespace {

struct Context {
  uint8_t s[32];
  Context() { std::fill(s, s + 32, 128); }
};

}  // namespace

TEST(RangeEncoder, FinishWithoutDecisionsAppendsOneZeroByte) {
  Bytes out;
  RangeEncoder rc(out);
  EXPECT_EQ(rc.finish(), 1u);
  EXPECT_EQ(out, Bytes({0x00}));
}

TEST(RangeEncoder, StartsAtTheEndOfTheVectorAndCountsOnlyItsOwnBytes) {
  Bytes out = {0x11, 0x22};
  RangeEncoder rc(out);
  EXPECT_EQ(rc.finish(), 1u);
  EXPECT_EQ(out, Bytes({0x11, 0x22, 0x00}));
}

TEST(RangeEncoder, SingleDecisions) {
  struct Case {
    std::vector<bool> bits;
    Bytes bytes;
    uint8_t final_state;
  } cases[] = {
      {{true}, {0x80}, 134},
      {{false}, {0x00}, 122},
      {std::vector<bool>(8, true), {0xFC}, 171},
  };
  for (const Case& c : cases) {
    Bytes out;
    RangeEncoder rc(out);
    uint8_t state = 128;
    for (bool bit : c.bits) rc.put_bit(state, bit);
    rc.finish();
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(state, c.final_state);
  }
}

TEST(RangeEncoder, SymbolBytesAndStates) {
  struct Case {
    int value;
    bool is_signed;
    Bytes bytes;
    std::vector<std::pair<int, uint8_t>> states;  // index, state; the rest stay 128
  } cases[] = {
      {0, false, {0x80}, {{0, 134}}},
      {1, true, {0x00}, {{0, 122}, {1, 122}, {11, 122}}},
      {-1, true, {0x20}, {{0, 122}, {1, 122}, {11, 134}}},
      {5, false, {0x64}, {{0, 122}, {1, 134}, {2, 134}, {3, 122}, {22, 134}, {23, 122}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out;
    RangeEncoder rc(out);
    Context ctx;
    rc.put_symbol(ctx.s, c.value, c.is_signed);
    rc.finish();
    EXPECT_EQ(out, c.bytes);
    uint8_t expected[32];
    std::fill(expected, expected + 32, 128);
    for (auto [index, state] : c.states) expected[index] = state;
    for (int i = 0; i < 32; ++i) EXPECT_EQ(ctx.s[i], expected[i]) << "state " << i;
  }
}

// 1024 = 2^10: ten exponent 1s, the tenth on index 10, which then also takes
// the closing 0; ten mantissa 0s on indexes 31 (bit 9) down to 22; the sign
// on index 21.
TEST(RangeEncoder, SymbolWithSharedExponentAndMantissaStates) {
  Bytes out;
  RangeEncoder rc(out);
  Context ctx;
  rc.put_symbol(ctx.s, 1024, true);
  rc.finish();
  EXPECT_EQ(out, Bytes({0x7F, 0x60, 0x20}));
  EXPECT_EQ(ctx.s[10], 127);
  for (int i = 22; i <= 31; ++i) EXPECT_EQ(ctx.s[i], 122) << "state " << i;
  EXPECT_EQ(ctx.s[21], 122);
  for (int i = 11; i <= 20; ++i) EXPECT_EQ(ctx.s[i], 128) << "state " << i;
}

TEST(RangeEncoder, CustomTableTransitions) {
  for (bool bit : {true, false}) {
    Bytes out;
    RangeEncoder rc(out);
    rc.set_state_transition(kest::ffv1::custom_state_transition());
    uint8_t state = 128;
    rc.put_bit(state, bit);
    EXPECT_EQ(state, bit ? 165 : 91);
  }
}

// put_zeros codes what that many put_symbol(context, 0) calls do, bytes and
// state, from states that still move and from fixed points of each table
// (242 under the custom table, 255 under the rising one), after a few
// integers that leave the coder somewhere in its interval, and across runs
// long enough for many bytes and carries.
TEST(RangeEncoder, ZerosAreThoseOfPutSymbol) {
  struct Case {
    const uint8_t* table;
    uint8_t start;
    size_t count;
  };
  const uint8_t* custom = kest::ffv1::custom_state_transition();
  const uint8_t* rising = kest::ffv1::rising_state_transition();
  const uint8_t* standard = kest::ffv1::default_state_transition();
  const Case cases[] = {
      {standard, 128, 0},  {standard, 128, 1},  {standard, 128, 300},   {standard, 30, 5000},
      {custom, 128, 7},    {custom, 242, 4000}, {custom, 2, 100000},    {rising, 128, 20000},
      {rising, 255, 9999}, {rising, 252, 3},    {standard, 248, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " x " + std::to_string(c.count));
    for (int lead : {0, 3}) {
      Bytes expected, actual;
      RangeEncoder one_by_one(expected), run(actual);
      one_by_one.set_state_transition(c.table);
      run.set_state_transition(c.table);
      Context before_a, before_b, zeros_a, zeros_b;
      for (int k = 0; k < lead; ++k) {
        one_by_one.put_symbol(before_a.s, 37 * k - 50, true);
        run.put_symbol(before_b.s, 37 * k - 50, true);
      }
      zeros_a.s[0] = zeros_b.s[0] = c.start;
      for (size_t n = 0; n < c.count; ++n) one_by_one.put_symbol(zeros_a.s, 0, true);
      run.put_zeros(zeros_b.s, c.count);
      one_by_one.put_symbol(before_a.s, 1234, true);
      run.put_symbol(before_b.s, 1234, true);
      one_by_one.finish();
      run.finish();
      EXPECT_EQ(actual, expected);
      EXPECT_EQ(zeros_b.s[0], zeros_a.s[0]);
    }
  }
}

TEST(StateTables, DefaultAndCustomStayInTheirRanges) {
  const uint8_t* def = kest::ffv1::default_state_transition();
  const uint8_t* custom = kest::ffv1::custom_state_transition();
  EXPECT_EQ(def[128], 134);
  EXPECT_EQ(256 - def[256 - 128], 122);
  for (int i = 8; i <= 248; ++i) {
    EXPECT_GE(def[i], 8);
    EXPECT_LE(def[i], 248);
    EXPECT_GE(256 - def[256 - i], 8) << i;
    EXPECT_LE(256 - def[256 - i], 248) << i;
  }
  for (int i = 1; i <= 255; ++i) {
    EXPECT_GE(custom[i], 1);
    EXPECT_GE(256 - custom[256 - i], 1) << i;
    EXPECT_LE(256 - custom[256 - i], 255) << i;
  }
}

// Any mix of decisions and integers, on shared states and contexts, decodes
// back under either table. Magnitudes are spread over all exponents up to
// 2^31 - 1, so the shared exponent and mantissa states are exercised.
TEST(RangeCoder, RandomRoundTripUnderBothTables) {
  for (const uint8_t* table : {kest::ffv1::default_state_transition(), kest::ffv1::custom_state_transition()}) {
    std::mt19937_64 rng(table == kest::ffv1::default_state_transition() ? 1 : 2);
    struct Op {
      int kind, slot, value;
      bool is_signed;
    };
    std::vector<Op> ops(200000);
    for (Op& op : ops) {
      op.kind = rng() % 2;
      op.slot = rng() % (op.kind ? 4 : 8);
      op.is_signed = rng() % 2;
      if (op.kind == 0) {
        op.value = static_cast<int>(rng() % 100) < 10 + 10 * op.slot;
      } else {
        const int exponent = static_cast<int>(rng() % 32);
        const uint64_t limit = exponent == 31 ? 0x7FFFFFFFull : (1ull << exponent);
        op.value = static_cast<int>(rng() % (limit + 1));
        if (op.is_signed && rng() % 2) op.value = -op.value;
      }
    }
    Bytes out = {0xAA};  // a byte ahead of the stream is left alone
    uint8_t bits[8];
    Context ctx[4];
    std::fill(bits, bits + 8, 128);
    RangeEncoder enc(out);
    enc.set_state_transition(table);
    for (const Op& op : ops) {
      if (op.kind == 0)
        enc.put_bit(bits[op.slot], op.value);
      else
        enc.put_symbol(ctx[op.slot].s, op.value, op.is_signed);
    }
    const uint64_t coded = enc.finish();
    ASSERT_EQ(coded + 1, out.size());
    ASSERT_EQ(out[0], 0xAA);

    std::fill(bits, bits + 8, 128);
    for (Context& c : ctx) std::fill(c.s, c.s + 32, 128);
    RangeDecoder dec(out.data() + 1, coded);
    dec.set_state_transition(table);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      const int got = op.kind == 0 ? dec.get_bit(bits[op.slot]) : dec.get_symbol(ctx[op.slot].s, op.is_signed);
      ASSERT_EQ(got, op.value) << "operation " << i;
    }
  }
}

// -2147483648 has no positive counterpart in an int; it is coded as the
// magnitude 2^31 with a negative sign, and decodes to itself.
TEST(RangeCoder, MostNegativeIntRoundTrips) {
  Bytes out;
  RangeEncoder enc(out);
  Context ctx;
  enc.put_symbol(ctx.s, INT_MIN, true);
  enc.put_symbol(ctx.s, 7, true);
  enc.finish();
  Context back;
  RangeDecoder dec(out.data(), out.size());
  EXPECT_EQ(dec.get_symbol(back.s, true), INT_MIN);
  EXPECT_EQ(dec.get_symbol(back.s, true), 7);
}

TEST(RangeDecoder, EmptyInputReadsAsZeroBytes) {
  RangeDecoder dec(nullptr, 0);
  uint8_t state = 128;
  EXPECT_FALSE(dec.get_bit(state));
  EXPECT_EQ(dec.get_byte(), 0);

  // The same decisions come out of endless zero bytes.
  const Bytes zeros(64, 0);
  RangeDecoder from_zeros(zeros.data(), zeros.size());
  RangeDecoder from_nothing(nullptr, 0);
  uint8_t a = 128, b = 128;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(from_zeros.get_bit(a), from_nothing.get_bit(b)) << i;
}

TEST(RangeDecoder, StartAtOrAboveFF00NeverReadsAgain) {
  const Bytes data = {0xFF, 0xF0, 0x12, 0x34};
  RangeDecoder dec(data.data(), data.size());
  uint8_t state = 128;
  for (int i = 0; i < 100; ++i) dec.get_bit(state);
  EXPECT_EQ(dec.position(), 2u);
}

TEST(RangeDecoder, ThirtyTwoExponentOnesGiveZeroWithoutMantissaOrSign) {
  Bytes out;
  RangeEncoder enc(out);
  Context ctx;
  enc.put_bit(ctx.s[0], false);
  for (int i = 0; i < 32; ++i) enc.put_bit(ctx.s[1 + std::min(i, 9)], true);
  enc.finish();

  Context back;
  RangeDecoder dec(out.data(), out.size());
  EXPECT_EQ(dec.get_symbol(back.s, true), 0);
  for (int i = 11; i < 32; ++i) EXPECT_EQ(back.s[i], 128) << "state " << i;
}
