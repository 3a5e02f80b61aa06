/*
 * Encodes and decodes EBML elements. Encoders append big-endian bytes to a caller's vector; the
 * element encoders build the size VINT in a separate vector before touching `out`, so a size that
 * throws leaves `out` as it was. decode_element_head reads an ID and size from memory and returns
 * the bytes taken, 0 when too short, or -1 when invalid. read_element_head applies it at a file
 * position and adds the positions. The payload decoders and readable_text turn stored bytes into
 * values and printable text.
 */
#include "mkv/ebml.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "mkv/file_reader.h"

namespace kest::mkv {

namespace {

// The largest value a VINT of `width` bytes carries: 2^(7 width) - 2.
uint64_t vint_limit(int width) { return (uint64_t{1} << (7 * width)) - 2; }

// Writes the low `bytes` bytes of `value`, highest first: 0x4286 with 2 bytes gives 42 86; higher
// bits are dropped.
void append_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

void append_id(std::vector<uint8_t>& out, uint32_t id) {
  // Counts bytes up to the highest non-zero one; an ID of 0 still takes one byte, 00.
  int bytes = 1;
  while (bytes < 4 && (id >> (8 * bytes)) != 0) ++bytes;
  append_be(out, id, bytes);
}

void append_unknown_size(std::vector<uint8_t>& out) {
  out.push_back(0x01);
  out.insert(out.end(), 7, 0xFF);
}

void append_vint(std::vector<uint8_t>& out, uint64_t value, int width) {
  // Width 0 grows from 1 until the value fits: 127 is above vint_limit(1) = 126, because 0xFF
  // would read as unknown size, so it takes width 2 and goes out as 40 7F.
  if (width == 0) {
    width = 1;
    while (width < 8 && value > vint_limit(width)) ++width;
  }
  // Widths above 8 do not exist in this writer's files.
  if (width < 1 || width > 8 || value > vint_limit(width))
    throw std::length_error("MKV: element size does not fit VINT");
  // The marker is the bit just above the 7-per-byte value bits: 0x80 for width 1, 0x4000 for width
  // 2.
  const uint64_t marker = uint64_t{1} << (7 * width);
  append_be(out, value | marker, width);
}

void append_uint_element(std::vector<uint8_t>& out, uint32_t id, uint64_t value) {
  // The value's byte count is at most 8, so the size VINT always fits one byte and cannot throw
  // after the ID is appended.
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  append_id(out, id);
  append_vint(out, static_cast<uint64_t>(bytes));
  append_be(out, value, bytes);
}

void append_string_element(std::vector<uint8_t>& out, uint32_t id, const std::string& text) {
  // The size is encoded first so that a length_error is thrown before anything reaches `out`.
  std::vector<uint8_t> size;
  append_vint(size, text.size());
  append_id(out, id);
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), text.begin(), text.end());
}

uint64_t append_element(std::vector<uint8_t>& out, uint32_t id,
                        const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> size;
  append_vint(size, payload.size());
  append_id(out, id);
  out.insert(out.end(), size.begin(), size.end());
  // Taken after the ID and size, so it is the payload's first byte.
  const uint64_t payload_offset = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  return payload_offset;
}

void append_be64(std::vector<uint8_t>& out, uint64_t value) { append_be(out, value, 8); }

// --- Decoding ---------------------------------------------------------------

int vint_width(uint8_t first) {
  for (int width = 1; width <= 8; ++width) {
    // The first set bit from the top gives the width: 0x1A (0001 1010) gives 4.
    if (first & (0x80 >> (width - 1))) return width;
  }
  return 0;
}

int decode_element_head(const uint8_t* bytes, uint64_t available, ElementHead& head) {
  if (available < 1) return 0;
  const int id_width = vint_width(bytes[0]);
  if (id_width == 0 || id_width > 4) return -1;
  // At least one size byte is needed to learn the size's width.
  if (available < static_cast<uint64_t>(id_width) + 1) return 0;
  uint32_t id = 0;
  for (int i = 0; i < id_width; ++i) id = id << 8 | bytes[i];
  const uint8_t first = bytes[id_width];
  const int size_width = vint_width(first);
  if (size_width == 0) return -1;
  if (available < static_cast<uint64_t>(id_width + size_width)) return 0;
  // The mask drops the marker bit: 0x81 gives size 1. For the 8-byte unknown size 01 FF .. FF the
  // mask is 0, so all_ones starts true and stays true through the seven FF bytes.
  uint64_t size = first & (0xFF >> size_width);
  bool all_ones = size == (0xFFu >> size_width);
  for (int i = 1; i < size_width; ++i) {
    const uint8_t byte = bytes[id_width + i];
    size = size << 8 | byte;
    all_ones = all_ones && byte == 0xFF;
  }
  head.id = id;
  head.size_width = size_width;
  head.unknown_size = all_ones;
  head.size = all_ones ? 0 : size;
  return id_width + size_width;
}

HeadStatus read_element_head(FileReader& file, int64_t position, int64_t limit, ElementHead& head) {
  // The limit is clamped to the file, and at most 12 bytes are read, which holds a 4-byte ID and
  // an 8-byte size.
  if (limit > file.size()) limit = file.size();
  if (position < 0 || position >= limit) return HeadStatus::end;
  uint8_t bytes[12];
  const uint64_t wanted = static_cast<uint64_t>(std::min<int64_t>(12, limit - position));
  const uint64_t got = file.read_at(position, bytes, wanted);
  ElementHead read;
  const int taken = decode_element_head(bytes, got, read);
  if (taken < 0) return HeadStatus::invalid;
  if (taken == 0) return HeadStatus::end;
  read.position = position;
  read.data_position = position + taken;
  head = read;
  return HeadStatus::ok;
}

uint64_t decode_uint(const uint8_t* data, uint64_t size) {
  uint64_t value = 0;
  // Bytes past the eighth are ignored; a size of 0 gives 0.
  for (uint64_t i = 0; i < size && i < 8; ++i) value = value << 8 | data[i];
  return value;
}

double decode_float(const uint8_t* data, uint64_t size) {
  // The big-endian bits are reinterpreted in place as an IEEE float or double.
  if (size == 4) {
    const uint32_t bits = static_cast<uint32_t>(decode_uint(data, 4));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  if (size == 8) {
    const uint64_t bits = decode_uint(data, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  return 0;
}

std::string decode_string(const uint8_t* data, uint64_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  // An empty payload may come as a null pointer, which string() must not get.
  if (size == 0) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

namespace {

// The length of the valid UTF-8 sequence at `text[at]`, or 0. The second
// byte's range depends on the first (RFC 3629, section 4): E0 excludes
// overlong forms, ED the surrogates, F0 overlong forms, F4 what lies past
// U+10FFFF.
size_t utf8_sequence(const std::string& text, size_t at) {
  // A byte past the end reads as 0, which fails every continuation range, so a cut sequence gives
  // 0.
  const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : 0; };
  const uint8_t lead = byte(0);
  // A zero byte falls through to the final else and is escaped.
  if (lead >= 0x01 && lead <= 0x7F) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 are left out: they would only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Only the second byte's range depends on the lead: E0 80 80 fails because 80 is below A0.
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string readable_text(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = utf8_sequence(bytes, at);
    if (length > 0) {
      text.append(bytes, at, length);
      at += length;
    } else {
      char escaped[8];
      // "<ff>" and its terminator take 5 of the 8 bytes.
      std::snprintf(escaped, sizeof escaped, "<%02x>", static_cast<uint8_t>(bytes[at]));
      text += escaped;
      ++at;
    }
  }
  return text;
}

}  // namespace kest::mkv
