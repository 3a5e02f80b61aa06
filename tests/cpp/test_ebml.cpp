// EBML encoders: exact bytes of IDs, VINTs and elements, and the size limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "mkv/ebml.h"

using Bytes = std::vector<uint8_t>;
namespace mkv = kest::mkv;

namespace {

constexpr uint64_t kTwoTo56 = uint64_t{1} << 56;

Bytes vint(uint64_t value, int width = 0) {
  Bytes out;
  mkv::append_vint(out, value, width);
  return out;
}

// Runs `append` on a buffer that already holds two bytes, expects the
// size-limit exception, whose kind is `argument`, and checks that the
// buffer was left as it was.
template <class Append>
void expect_vint_refused(Append append) {
  Bytes out = {0xAA, 0xBB};
  try {
    append(out);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "MKV: element size does not fit VINT");
    EXPECT_EQ(kest::kind_of(e), kest::ErrorKind::argument);
  }
  EXPECT_EQ(out, Bytes({0xAA, 0xBB}));
}

}  // namespace

TEST(EbmlId, WrittenFromTheHighestNonZeroByte) {
  const struct {
    uint32_t id;
    Bytes bytes;
  } cases[] = {
      {0xA3, {0xA3}},
      {0x4286, {0x42, 0x86}},
      {0x2AD7B1, {0x2A, 0xD7, 0xB1}},
      {0x1A45DFA3, {0x1A, 0x45, 0xDF, 0xA3}},
      {0x1F43B675, {0x1F, 0x43, 0xB6, 0x75}},
  };
  for (const auto& c : cases) {
    Bytes out = {0x00};
    mkv::append_id(out, c.id);
    Bytes expected = {0x00};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected) << std::hex << c.id;
  }
}

TEST(EbmlVint, ShortestWidthAtEveryLimit) {
  EXPECT_EQ(vint(0), Bytes({0x80}));
  EXPECT_EQ(vint(1), Bytes({0x81}));
  EXPECT_EQ(vint(126), Bytes({0xFE}));
  EXPECT_EQ(vint(127), Bytes({0x40, 0x7F}));
  EXPECT_EQ(vint(16382), Bytes({0x7F, 0xFE}));
  EXPECT_EQ(vint(16383), Bytes({0x20, 0x3F, 0xFF}));
  // At each width's limit 2^(7L) - 2 the width holds; one more needs the next
  // width. The first byte carries L - 1 zero bits and the marker bit.
  for (int width = 1; width <= 8; ++width) {
    const uint64_t limit = (uint64_t{1} << (7 * width)) - 2;
    const Bytes at_limit = vint(limit);
    ASSERT_EQ(at_limit.size(), static_cast<size_t>(width));
    if (width > 1) {
      EXPECT_EQ(at_limit.front(), static_cast<uint8_t>(0xFF >> (width - 1)));
    }
    for (int i = 1; i + 1 < width; ++i) EXPECT_EQ(at_limit[i], 0xFF);
    EXPECT_EQ(at_limit.back(), 0xFE);
    if (width < 8) {
      EXPECT_EQ(vint(limit + 1).size(), static_cast<size_t>(width + 1));
    }
  }
}

TEST(EbmlVint, FixedWidths) {
  EXPECT_EQ(vint(0, 8), Bytes({0x01, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(vint(kTwoTo56 - 2, 8), Bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(vint(0x0123456789ABCD, 8), Bytes({0x01, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}));
  EXPECT_EQ(vint(19, 1), Bytes({0x93}));
  EXPECT_EQ(vint(126, 1), Bytes({0xFE}));
  EXPECT_EQ(vint(0, 1), Bytes({0x80}));
}

TEST(EbmlVint, ValuesBeyondTheWidthAreRefusedAndAppendNothing) {
  expect_vint_refused([](Bytes& out) { mkv::append_vint(out, kTwoTo56 - 1); });
  expect_vint_refused([](Bytes& out) { mkv::append_vint(out, UINT64_MAX); });
  expect_vint_refused([](Bytes& out) { mkv::append_vint(out, kTwoTo56 - 1, 8); });
  expect_vint_refused([](Bytes& out) { mkv::append_vint(out, 127, 1); });
  expect_vint_refused([](Bytes& out) { mkv::append_vint(out, 0, 9); });
}

TEST(EbmlElement, UnsignedIntegersTakeTheFewestBytes) {
  const struct {
    uint32_t id;
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0xD7, 1, {0xD7, 0x81, 0x01}},
      {0x9C, 0, {0x9C, 0x81, 0x00}},
      {0xF1, 255, {0xF1, 0x81, 0xFF}},
      {0xF1, 256, {0xF1, 0x82, 0x01, 0x00}},
      {0x2AD7B1, 1000000, {0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40}},
      {0xF1, (uint64_t{1} << 32), {0xF1, 0x85, 0x01, 0, 0, 0, 0}},
      {0xF1, kTwoTo56 - 1, {0xF1, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0xF1, kTwoTo56, {0xF1, 0x88, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {0xF1, UINT64_MAX, {0xF1, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Bytes out;
    mkv::append_uint_element(out, c.id, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
  }
}

TEST(EbmlElement, StringsAreStoredAsTheyAre) {
  Bytes out;
  mkv::append_string_element(out, 0x4282, "matroska");
  EXPECT_EQ(out, Bytes({0x42, 0x82, 0x88, 'm', 'a', 't', 'r', 'o', 's', 'k', 'a'}));

  out.clear();
  mkv::append_string_element(out, 0x4282, "");
  EXPECT_EQ(out, Bytes({0x42, 0x82, 0x80}));

  // Bytes are not re-encoded, and an embedded zero byte is kept.
  out.clear();
  mkv::append_string_element(out, 0x466E, std::string("\xC3\xA9\0x", 4));
  EXPECT_EQ(out, Bytes({0x46, 0x6E, 0x84, 0xC3, 0xA9, 0x00, 'x'}));

  // 127 bytes or more need a two-byte size.
  out.clear();
  mkv::append_string_element(out, 0x86, std::string(127, 'a'));
  ASSERT_EQ(out.size(), 1u + 2u + 127u);
  EXPECT_EQ(out[1], 0x40);
  EXPECT_EQ(out[2], 0x7F);
}

TEST(EbmlElement, AppendElementReturnsThePayloadOffset) {
  Bytes payload(18);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
  Bytes out;
  EXPECT_EQ(mkv::append_element(out, 0x4DBB, payload), 3u);
  ASSERT_EQ(out.size(), 21u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes({0x4D, 0xBB, 0x92}));
  EXPECT_EQ(Bytes(out.begin() + 3, out.end()), payload);

  // The offset counts from the start of the buffer, bytes already there included.
  Bytes nested = {0x11, 0x22, 0x33};
  EXPECT_EQ(mkv::append_element(nested, 0x1A45DFA3, Bytes(200, 0x5A)), 3u + 4u + 2u);
  EXPECT_EQ(nested.size(), 209u);
  EXPECT_EQ(nested[7], 0x40);
  EXPECT_EQ(nested[8], 0xC8);

  Bytes empty_payload;
  EXPECT_EQ(mkv::append_element(empty_payload, 0xEC, Bytes()), 2u);
  EXPECT_EQ(empty_payload, Bytes({0xEC, 0x80}));
}

TEST(EbmlBe64, MostSignificantByteFirst) {
  Bytes out = {0xEE};
  mkv::append_be64(out, 0x0102030405060708);
  EXPECT_EQ(out, Bytes({0xEE, 1, 2, 3, 4, 5, 6, 7, 8}));
  out.clear();
  mkv::append_be64(out, 0x4079000000000000);  // the binary64 pattern of 400.0
  EXPECT_EQ(out, Bytes({0x40, 0x79, 0, 0, 0, 0, 0, 0}));
}

// --- Decoding ---------------------------------------------------------------

TEST(EbmlDecode, ElementHeadsRoundTripAndTheirLimits) {
  // Every element the encoders write decodes to its ID, size and width.
  for (const uint64_t size : {uint64_t{0}, uint64_t{126}, uint64_t{127}, uint64_t{16382}, kest::mkv::kMaxVintValue}) {
    Bytes out;
    kest::mkv::append_id(out, 0x1F43B675);
    kest::mkv::append_vint(out, size);
    kest::mkv::ElementHead head;
    ASSERT_EQ(kest::mkv::decode_element_head(out.data(), out.size(), head), static_cast<int>(out.size())) << size;
    EXPECT_EQ(head.id, 0x1F43B675u);
    EXPECT_EQ(head.size, size);
    EXPECT_EQ(head.size_width, static_cast<int>(out.size()) - 4);
    EXPECT_FALSE(head.unknown_size);
    // One byte short: not yet a head.
    EXPECT_EQ(kest::mkv::decode_element_head(out.data(), out.size() - 1, head), 0) << size;
  }
  kest::mkv::ElementHead head;
  const Bytes unknown = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(kest::mkv::decode_element_head(unknown.data(), unknown.size(), head), 12);
  EXPECT_TRUE(head.unknown_size);
  EXPECT_EQ(head.size, 0u);
  const Bytes zero_id = {0x00, 0x81}, long_id = {0x08, 0x01, 0x02, 0x03, 0x04, 0x81}, zero_size = {0xA3, 0x00};
  EXPECT_EQ(kest::mkv::decode_element_head(zero_id.data(), zero_id.size(), head), -1);
  EXPECT_EQ(kest::mkv::decode_element_head(long_id.data(), long_id.size(), head), -1);
  EXPECT_EQ(kest::mkv::decode_element_head(zero_size.data(), zero_size.size(), head), -1);
}

TEST(EbmlDecode, ValuesOfEveryForm) {
  const Bytes be = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(kest::mkv::decode_uint(be.data(), 0), 0u);
  EXPECT_EQ(kest::mkv::decode_uint(be.data(), 3), 0x010203u);
  EXPECT_EQ(kest::mkv::decode_uint(be.data(), 9), 0x0102030405060708u);  // past 8 bytes: ignored
  const Bytes four_hundred = {0x40, 0x79, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, one_half = {0x3F, 0x00, 0x00, 0x00};
  EXPECT_EQ(kest::mkv::decode_float(four_hundred.data(), 8), 400.0);
  EXPECT_EQ(kest::mkv::decode_float(one_half.data(), 4), 0.5);
  EXPECT_EQ(kest::mkv::decode_float(four_hundred.data(), 5), 0.0);
  const Bytes padded = {'K', 'E', 'S', 'T', 0, 0};
  EXPECT_EQ(kest::mkv::decode_string(padded.data(), padded.size()), "KEST");
  EXPECT_EQ(kest::mkv::decode_string(padded.data(), 3), "KES");
  // An empty payload, as an empty vector hands it over: no byte is read.
  EXPECT_EQ(kest::mkv::decode_string(nullptr, 0), "");
  // A zero byte with more after it is no padding: the string keeps it.
  const Bytes inner_zero = {'a', 0, 'b', 0};
  EXPECT_EQ(kest::mkv::decode_string(inner_zero.data(), inner_zero.size()), std::string("a\0b", 3));
}

// Text from a file reaches R, which takes valid UTF-8 without zero bytes:
// every byte that is not part of a valid sequence, and a zero byte, shows
// as <xx>; valid sequences of every length stay.
TEST(EbmlDecode, ReadableTextEscapesWhatIsNotValidUtf8) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},  // é € 📷
      {std::string("a\0b", 3), "a<00>b"},
      {"a\xFF", "a<ff>"},
      {"\xC3", "<c3>"},                         // a sequence cut short
      {"\xC3(", "<c3>("},                       // a lead byte without its continuation
      {"\x80" "abc", "<80>abc"},                   // a continuation byte alone
      {"\xC0\xAF", "<c0><af>"},                // an overlong '/'
      {"\xE0\x80\xAF", "<e0><80><af>"},       // an overlong '/' in three bytes
      {"\xED\xA0\x80", "<ed><a0><80>"},       // a surrogate, U+D800
      {"\xF4\x90\x80\x80", "<f4><90><80><80>"},  // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
      {"matr\xEFska", "matr<ef>ska"},
  };
  for (const auto& c : cases) EXPECT_EQ(kest::mkv::readable_text(c.bytes), c.text) << c.text;
}

TEST(EbmlDecode, TheChildWalkerStopsAtTheFirstChildThatDoesNotFit) {
  Bytes payload;
  kest::mkv::append_uint_element(payload, 0xD7, 1);
  kest::mkv::append_string_element(payload, 0x86, "V_FFV1");
  std::vector<uint32_t> seen;
  const auto visit = [&](const kest::mkv::ElementHead& head, const uint8_t*) { seen.push_back(head.id); };
  EXPECT_TRUE(kest::mkv::for_each_child(payload, visit));
  EXPECT_EQ(seen, std::vector<uint32_t>({0xD7, 0x86}));
  // The last child cut by a byte: the first is visited, the walk says so.
  seen.clear();
  EXPECT_FALSE(kest::mkv::for_each_child(payload.data(), payload.size() - 1, visit));
  EXPECT_EQ(seen, std::vector<uint32_t>({0xD7}));
  // An unknown size inside a payload is not a child.
  const Bytes unknown = {0xA3, 0xFF, 0x00};
  seen.clear();
  EXPECT_FALSE(kest::mkv::for_each_child(unknown, visit));
  EXPECT_TRUE(seen.empty());
}
