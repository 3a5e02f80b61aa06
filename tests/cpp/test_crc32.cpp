/*
 * Checks crc32_ieee three ways: against fixed values, against a one-bit-at-a-time division by the
 * polynomial over random ranges of a buffer, and by the remainder property that appending a
 * message's CRC yields zero.
 */
#include "ffv1/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using kest::ffv1::crc32_ieee;

// Polynomial division one bit at a time, without a table.
uint32_t bitwise_crc(const uint8_t* data, size_t size) {
  // Zero start and no final inversion, which matches crc32_ieee(nullptr, 0) being 0.
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      // Bits enter most significant first, and the polynomial is XORed in when the shifted-out top
      // bit differs from the incoming bit.
      const bool top = ((crc >> 31) ^ (data[i] >> bit)) & 1;
      crc <<= 1;
      if (top) crc ^= 0x04C11DB7;
    }
  }
  return crc;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(Crc32, KnownValues) {
  const std::vector<uint8_t> abc = bytes_of("abc");
  EXPECT_EQ(crc32_ieee(abc.data(), abc.size()), 0x2C17398Cu);
  EXPECT_EQ(crc32_ieee(nullptr, 0), 0u);
  // With a zero start, one byte b gives table entry b.
  const uint8_t one = 1, all_ones = 255;
  EXPECT_EQ(crc32_ieee(&one, 1), 0x04C11DB7u);
  EXPECT_EQ(crc32_ieee(&all_ones, 1), 0xB1F740B4u);
}

TEST(Crc32, MatchesBitwiseReferenceOnRandomRanges) {
  std::mt19937 random(20240607);
  std::vector<uint8_t> buffer(4096);
  for (auto& byte : buffer) byte = static_cast<uint8_t>(random());
  for (int trial = 0; trial < 300; ++trial) {
    const size_t start = random() % buffer.size();
    // Size runs from 0 to the bytes left, so empty ranges and ranges that reach the buffer's end
    // are both tested.
    const size_t size = random() % (buffer.size() - start + 1);
    ASSERT_EQ(crc32_ieee(buffer.data() + start, size), bitwise_crc(buffer.data() + start, size))
        << "start " << start << " size " << size;
  }
}

TEST(Crc32, AppendingTheCrcGivesZero) {
  std::mt19937 random(7);
  for (size_t size : {0u, 1u, 3u, 4u, 5u, 100u, 1001u}) {
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    const uint32_t crc = crc32_ieee(bytes.data(), bytes.size());
    // The CRC goes in most significant byte first, matching the bit order, so the remainder of the
    // whole message is zero.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(crc >> shift));
    EXPECT_EQ(crc32_ieee(bytes.data(), bytes.size()), 0u) << size;
  }
}

}  // namespace
