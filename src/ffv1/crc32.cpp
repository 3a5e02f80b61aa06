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
#include "ffv1/crc32.h"

#include <stdexcept>

namespace kest::ffv1 {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

struct Crc32Table {
  uint32_t entry[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t remainder = i << 24;
      for (int bit = 0; bit < 8; ++bit) {
        remainder = (remainder & 0x80000000u) ? (remainder << 1) ^ kPolynomial : remainder << 1;
      }
      entry[i] = remainder;
    }
  }
};

// Built on first use; the initialisation of a function-local static is
// thread-safe in C++11 and later.
const uint32_t* crc32_table() {
  static const Crc32Table table;
  return table.entry;
}

}  // namespace

uint32_t crc32_ieee(const uint8_t* data, uint64_t size) {
  const uint32_t* table = crc32_table();
  uint32_t crc = 0;
  for (uint64_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ data[i]];
  return crc;
}

void append_slice_footer(std::vector<uint8_t>& bytes, uint64_t slice_start) {
  const uint64_t slice_size = bytes.size() - slice_start;
  if (slice_size > 0xFFFFFF) throw std::runtime_error("FFV1: slice larger than 16 MiB, use more slices");
  const uint8_t size_and_status[4] = {static_cast<uint8_t>(slice_size >> 16),
                                      static_cast<uint8_t>(slice_size >> 8),
                                      static_cast<uint8_t>(slice_size), 0};
  bytes.insert(bytes.end(), size_and_status, size_and_status + 4);
  const uint32_t crc = crc32_ieee(bytes.data() + slice_start, bytes.size() - slice_start);
  const uint8_t crc_bytes[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  bytes.insert(bytes.end(), crc_bytes, crc_bytes + 4);
}

}  // namespace kest::ffv1
