// Reads the fields of a fuzz input one after another. Past the end every
// field reads as 0, so that any input, even an empty one, is a valid case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data(data), size(size), pos(0) {}

  uint8_t byte() { return pos < size ? data[pos++] : 0; }

  // `bytes` bytes, most significant first.
  uint64_t big_endian(int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
    return value;
  }

  // A value in 0..count-1 (count >= 1) from one or two bytes.
  uint32_t below(uint32_t count) {
    return static_cast<uint32_t>((count <= 256 ? byte() : big_endian(2)) % count);
  }

  void skip(size_t bytes) { pos += bytes < size - pos ? bytes : size - pos; }

  const uint8_t* rest() const { return data + pos; }
  size_t remaining() const { return size - pos; }

 private:
  const uint8_t* data;
  size_t size;
  size_t pos;
};

}  // namespace kest::fuzz
