#include "mkv/ebml.h"

#include <stdexcept>

namespace kest::mkv {

namespace {

// The largest value a VINT of `width` bytes carries: 2^(7 width) - 2.
uint64_t vint_limit(int width) { return (uint64_t{1} << (7 * width)) - 2; }

void append_be(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

void append_id(std::vector<uint8_t>& out, uint32_t id) {
  int bytes = 1;
  while (bytes < 4 && (id >> (8 * bytes)) != 0) ++bytes;
  append_be(out, id, bytes);
}

void append_unknown_size(std::vector<uint8_t>& out) {
  out.push_back(0x01);
  out.insert(out.end(), 7, 0xFF);
}

void append_vint(std::vector<uint8_t>& out, uint64_t value, int width) {
  if (width == 0) {
    width = 1;
    while (width < 8 && value > vint_limit(width)) ++width;
  }
  // Widths above 8 do not exist in this writer's files.
  if (width < 1 || width > 8 || value > vint_limit(width))
    throw std::length_error("MKV: element size does not fit VINT");
  const uint64_t marker = uint64_t{1} << (7 * width);
  append_be(out, value | marker, width);
}

void append_uint_element(std::vector<uint8_t>& out, uint32_t id, uint64_t value) {
  int bytes = 1;
  while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
  append_id(out, id);
  append_vint(out, static_cast<uint64_t>(bytes));
  append_be(out, value, bytes);
}

void append_string_element(std::vector<uint8_t>& out, uint32_t id, const std::string& text) {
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
  const uint64_t payload_offset = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  return payload_offset;
}

void append_be64(std::vector<uint8_t>& out, uint64_t value) { append_be(out, value, 8); }

}  // namespace kest::mkv
