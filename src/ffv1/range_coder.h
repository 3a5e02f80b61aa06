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
// runs into them, and writes them four at a time. A carry that runs past
// them is added to the bytes already written: the last byte that is not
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

// The default state transition table of RFC 9043 (section 3.8.1.4).
const uint8_t* default_state_transition();

// The custom state transition table, used by coder_type 2; a configuration
// record stores it as differences from the default table.
const uint8_t* custom_state_transition();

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

  // The split of the interval is the same for every decision; the bit only
  // picks a side. Picking by masks rather than by a branch keeps random bits
  // (mantissas, signs) from costing a mispredicted jump each.
  void put_bit(uint8_t& state, bool bit) {
    const uint32_t r1 = (range * state) >> 8;
    const uint32_t r0 = range - r1;
    const uint32_t one_mask = 0u - static_cast<uint32_t>(bit);
    low += r0 & one_mask;
    range = r0 ^ ((r0 ^ r1) & one_mask);
    state = next_state[bit][state];
    if (range < 0x100) renorm();
  }

  // Codes `value` on the 32 states at `context`. Any int is codable: the
  // magnitude is taken in unsigned arithmetic, so -2147483648 is coded as the
  // magnitude 2^31 (exponent 31) with a negative sign, and a decoder working
  // in unsigned arithmetic gets -2147483648 back. Without `is_signed` only the
  // magnitude is coded.
  void put_symbol(uint8_t* context, int value, bool is_signed) {
    if (value == 0) {
      put_one(context[0]);
      return;
    }
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    const int e = 31 - __builtin_clz(magnitude);
    put_zero(context[0]);
    for (int i = 0; i < e; ++i) put_one(context[1 + (i < 9 ? i : 9)]);
    put_zero(context[1 + (e < 9 ? e : 9)]);
    for (int i = e - 1; i >= 0; --i) put_bit(context[22 + (i < 9 ? i : 9)], (magnitude >> i) & 1);
    if (is_signed) put_bit(context[11 + (e < 10 ? e : 10)], value < 0);
  }

  // Terminates the stream and returns the number of bytes this coder
  // appended. The coder is spent afterwards.
  uint64_t finish();

  // Shifts the top byte of the window out once range has fallen below 0x100;
  // one pass always brings range back to 0x100 or more.
  void renorm() {
    low <<= 8;
    range <<= 8;
    if (++pending == 4) flush();
  }

 private:
  // Decisions whose bit is known where they are coded.
  void put_one(uint8_t& state) {
    const uint32_t r1 = (range * state) >> 8;
    low += range - r1;
    range = r1;
    state = next_state[1][state];
    if (range < 0x100) renorm();
  }
  void put_zero(uint8_t& state) {
    range -= (range * state) >> 8;
    state = next_state[0][state];
    if (range < 0x100) renorm();
  }

  // Writes the four pending bytes, which lie in bits 16..47 of low; bit 48
  // is a carry into the bytes written before them.
  void flush() {
    if (low >> 48) carry_into_output();
    if (limit - cursor < 4) grow();
    cursor[0] = static_cast<uint8_t>(low >> 40);
    cursor[1] = static_cast<uint8_t>(low >> 32);
    cursor[2] = static_cast<uint8_t>(low >> 24);
    cursor[3] = static_cast<uint8_t>(low >> 16);
    cursor += 4;
    low &= 0xFFFF;
    pending = 0;
  }

  void carry_into_output();
  // Makes room for at least four more bytes behind `cursor`.
  void grow();

  std::vector<uint8_t>& out;
  size_t start;     // index in `out` of this coder's first byte
  uint8_t* cursor;  // where the next byte goes
  uint8_t* limit;   // end of the room in `out`
  // Bits 0..15: the coding window. Above: `pending` bytes not yet written,
  // the newest lowest, their carries already added in; above those, a
  // carry into the bytes already written.
  uint64_t low;
  uint32_t range;
  int pending;
  uint8_t next_state[2][256];  // after a 0, after a 1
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
