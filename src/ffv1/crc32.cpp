// The CRC treats a byte sequence as a polynomial over GF(2), bit 7 of the
// first byte being the highest coefficient, and returns the remainder of
// that polynomial times x^32 divided by the generator
//
//     G(x) = x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10
//            + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1      (0x04C11DB7 + x^32).
//
// With no initial value and no final XOR the CRC is linear and plain
// division: if M has the remainder R, then M followed by R (32 bits, most
// significant first) is a multiple of G, so its CRC is 0. Readers check a
// slice or a configuration record by that property in one pass.
//
// One step of the division by hand shifts the 32-bit remainder left by one
// bit and, when the bit that falls out is 1, subtracts (XORs) G. Eight such
// steps depend only on the top byte of the remainder XOR the incoming byte,
// so they are tabled: table[i] is the remainder of i * x^32, and a byte costs
// one lookup,
//
//     crc = (crc << 8) ^ table[(crc >> 24) ^ byte].
//
// That loop waits for one lookup per byte. Slicing by 8 takes eight bytes
// per step with eight tables, table_k[i] being the remainder of i * x^(32+8k)
// (the contribution of byte i followed by k zero bytes): the CRC is XORed
// into the first four bytes, and the eight lookups, all independent of each
// other, are XORed together. The bytewise loop is the reference, and does
// the ragged end.
#include "ffv1/crc32.h"

namespace kest::ffv1 {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// table[0] is the bytewise table; table[k][i] = table[k-1][i] followed by
// one zero byte.
struct Crc32Tables {
  uint32_t table[8][256];
  Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t remainder = i << 24;
      for (int bit = 0; bit < 8; ++bit) {
        remainder = (remainder & 0x80000000u) ? (remainder << 1) ^ kPolynomial : remainder << 1;
      }
      table[0][i] = remainder;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t previous = table[k - 1][i];
        table[k][i] = (previous << 8) ^ table[0][previous >> 24];
      }
    }
  }
};

// Built on first use; the initialisation of a function-local static is
// thread-safe in C++11 and later.
const Crc32Tables& crc32_tables() {
  static const Crc32Tables tables;
  return tables;
}

uint32_t load_big_endian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

uint32_t crc32_bytewise(const uint32_t table[256], uint32_t crc, const uint8_t* data, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ data[i]];
  return crc;
}

}  // namespace

uint32_t crc32_ieee(const uint8_t* data, uint64_t size) {
  const auto& t = crc32_tables().table;
  uint32_t crc = 0;
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t first = crc ^ load_big_endian(data);
    const uint32_t second = load_big_endian(data + 4);
    crc = t[7][first >> 24] ^ t[6][(first >> 16) & 0xFF] ^ t[5][(first >> 8) & 0xFF] ^ t[4][first & 0xFF] ^
          t[3][second >> 24] ^ t[2][(second >> 16) & 0xFF] ^ t[1][(second >> 8) & 0xFF] ^ t[0][second & 0xFF];
  }
  return crc32_bytewise(t[0], crc, data, size);
}

}  // namespace kest::ffv1
