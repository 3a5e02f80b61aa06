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
// possible carry; it is held back (outstanding_byte, followed by a run of
// 0xFF bytes counted in outstanding_count) until a later byte shows whether
// the carry arrives.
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

#include <cstdint>
#include <vector>

namespace kest::ffv1 {

// The default state transition table of RFC 9043 (section 3.8.1.4).
const uint8_t* default_state_transition();

// The custom state transition table, used by coder_type 2; a configuration
// record stores it as differences from the default table.
const uint8_t* custom_state_transition();

class RangeEncoder {
 public:
  // Output begins at the current end of `out`; bytes already there are never
  // read or changed. `out` must outlive the coder.
  explicit RangeEncoder(std::vector<uint8_t>& out);

  // Derives the next-state tables from `table`; states already held by
  // callers keep their values.
  void set_state_transition(const uint8_t table[256]);

  void put_bit(uint8_t& state, bool bit) {
    const uint32_t r1 = (range * state) >> 8;
    if (bit) {
      low += range - r1;
      range = r1;
      state = one_state[state];
    } else {
      range -= r1;
      state = zero_state[state];
    }
    if (range < 0x100) renorm();
  }

  // Codes `value` on the 32 states at `context`. Any int is codable: the
  // magnitude is taken in unsigned arithmetic, so -2147483648 is coded as the
  // magnitude 2^31 (exponent 31) with a negative sign, and a decoder working
  // in unsigned arithmetic gets -2147483648 back. Without `is_signed` only the
  // magnitude is coded.
  void put_symbol(uint8_t* context, int value, bool is_signed);

  // Terminates the stream and returns the number of bytes this coder
  // appended. The coder is spent afterwards.
  uint64_t finish();

  void renorm();

 private:
  std::vector<uint8_t>& out;
  uint64_t start;
  uint32_t low;
  uint32_t range;
  int32_t outstanding_byte;
  int32_t outstanding_count;
  uint8_t one_state[256];
  uint8_t zero_state[256];
};

class RangeDecoder {
 public:
  // Decodes the `size` bytes at `data`, which must stay valid while decoding.
  // Past its input the decoder reads zero bytes.
  RangeDecoder(const uint8_t* data, uint64_t size);

  void set_state_transition(const uint8_t table[256]);

  bool get_bit(uint8_t& state) {
    const uint32_t r1 = (range * state) >> 8;
    range -= r1;
    bool bit;
    if (low < range) {
      state = zero_state[state];
      bit = false;
    } else {
      low -= range;
      range = r1;
      state = one_state[state];
      bit = true;
    }
    refill();
    return bit;
  }

  int get_symbol(uint8_t* context, bool is_signed);

  // The byte at the read position (0 past the end); the coding state is not
  // touched.
  uint8_t get_byte();

  void refill() {
    if (range > 0xFF) return;
    range <<= 8;
    low <<= 8;
    if (exhausted) return;
    if (pos < size) {
      low += data[pos++];
      if (pos >= size) exhausted = true;
    } else {
      exhausted = true;
    }
  }

  // Index of the next input byte; a slice decoder compares it with the slice
  // size to see whether the coded bytes were all consumed.
  uint64_t position() const { return pos; }

 private:
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
  uint32_t low;
  uint32_t range;
  bool exhausted;
  uint8_t one_state[256];
  uint8_t zero_state[256];
};

}  // namespace kest::ffv1
