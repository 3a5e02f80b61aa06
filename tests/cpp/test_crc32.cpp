#include "ffv1/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kest::ffv1::append_slice_footer;
using kest::ffv1::crc32_ieee;

// Polynomial division one bit at a time, without a table.
uint32_t bitwise_crc(const uint8_t* data, size_t size) {
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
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
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(crc >> shift));
    EXPECT_EQ(crc32_ieee(bytes.data(), bytes.size()), 0u) << size;
  }
}

TEST(SliceFooter, KnownFooters) {
  struct Case {
    std::vector<uint8_t> before;
    std::vector<uint8_t> slice;
    std::vector<uint8_t> footer;
  };
  const Case cases[] = {
      {{}, bytes_of("abc"), {0x00, 0x00, 0x03, 0x00, 0x31, 0x3F, 0x16, 0xF9}},
      {{0xAA, 0x55}, bytes_of("abc"), {0x00, 0x00, 0x03, 0x00, 0x31, 0x3F, 0x16, 0xF9}},
      {{}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{0x01, 0x02, 0x03}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.before;
    bytes.insert(bytes.end(), c.slice.begin(), c.slice.end());
    append_slice_footer(bytes, c.before.size());
    std::vector<uint8_t> expected = c.before;
    expected.insert(expected.end(), c.slice.begin(), c.slice.end());
    expected.insert(expected.end(), c.footer.begin(), c.footer.end());
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(crc32_ieee(bytes.data() + c.before.size(), bytes.size() - c.before.size()), 0u);
  }
}

TEST(SliceFooter, SizeFieldLimitIs16MiBMinusOne) {
  std::vector<uint8_t> bytes(1 + 0xFFFFFF, 0x5A);
  bytes[0] = 0x11;  // outside the slice
  append_slice_footer(bytes, 1);
  ASSERT_EQ(bytes.size(), 1 + 0xFFFFFFu + 8);
  const uint8_t* footer = bytes.data() + bytes.size() - 8;
  EXPECT_EQ(footer[0], 0xFF);
  EXPECT_EQ(footer[1], 0xFF);
  EXPECT_EQ(footer[2], 0xFF);
  EXPECT_EQ(footer[3], 0x00);
  EXPECT_EQ(crc32_ieee(bytes.data() + 1, bytes.size() - 1), 0u);

  std::vector<uint8_t> too_large(1 + 0xFFFFFF, 0x5A);
  too_large[0] = 0x11;
  too_large.back() = 0x77;
  const std::vector<uint8_t> before = too_large;
  try {
    append_slice_footer(too_large, 0);
    FAIL() << "a slice of 16 MiB was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FFV1: slice larger than 16 MiB, use more slices");
  }
  EXPECT_EQ(too_large, before);
}

}  // namespace
