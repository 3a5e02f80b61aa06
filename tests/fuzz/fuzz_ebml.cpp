// EBML encoders with arbitrary IDs, sizes and values: every size they write
// must read back, with a VINT reader written here from RFC 8794 alone, as
// the size that was asked for (in the width that was asked for, or the
// shortest one), never as the reserved unknown size; a size that does not fit
// throws std::length_error("MKV: element size does not fit VINT") and
// appends nothing.
//
// The input is a list of operations, each a byte choosing the encoder and
// the bytes of its arguments. Every operation appends to a vector that
// already holds 0 to 3 bytes, which must stay as they were.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "mkv/ebml.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fault(const char* what, uint64_t value) {
  std::fprintf(stderr, "fuzz_ebml: %s (value %llu)\n", what, static_cast<unsigned long long>(value));
  std::abort();
}

// A VINT as RFC 8794 section 4 defines it: the number of leading zero bits
// of the first byte, plus one, is the width; the bits after the marker are
// the value, big-endian; all value bits set means "unknown".
struct Vint {
  int width;  // 0: no valid VINT here
  uint64_t value;
  bool unknown;
};

Vint read_vint(const Bytes& bytes, size_t at) {
  if (at >= bytes.size() || bytes[at] == 0) return {0, 0, false};
  int width = 1;
  while (!(bytes[at] & (0x80 >> (width - 1)))) ++width;
  if (at + width > bytes.size()) return {0, 0, false};
  uint64_t value = bytes[at] & (0xFF >> width);
  for (int i = 1; i < width; ++i) value = value << 8 | bytes[at + i];
  const uint64_t all_ones = (uint64_t{1} << (7 * width)) - 1;
  return {width, value, value == all_ones};
}

int shortest_width(uint64_t value) {
  int width = 1;
  while (width < 8 && value > (uint64_t{1} << (7 * width)) - 2) ++width;
  return width;
}

// The ID's bytes as the Matroska element list writes it: big-endian, no
// leading zero bytes, one byte for 0.
size_t check_id(const Bytes& out, size_t at, uint32_t id) {
  int bytes = 4;
  while (bytes > 1 && (id >> (8 * (bytes - 1))) == 0) --bytes;
  if (out.size() < at + bytes) fault("ID cut short", id);
  for (int i = 0; i < bytes; ++i) {
    if (out[at + i] != static_cast<uint8_t>(id >> (8 * (bytes - 1 - i)))) fault("ID bytes differ", id);
  }
  return at + bytes;
}

// Reads the size at `at` and checks it against `size`; returns where the
// payload begins.
size_t check_size(const Bytes& out, size_t at, uint64_t size, int width) {
  const Vint vint = read_vint(out, at);
  if (vint.width == 0) fault("size is no VINT", size);
  if (vint.unknown) fault("size reads as unknown", size);
  if (vint.value != size) fault("size reads back as another value", size);
  if (vint.width != (width ? width : shortest_width(size))) fault("size has the wrong width", size);
  return at + vint.width;
}

// Runs `append`; a length_error must carry the one message and leave `out`
// as it was, and is expected exactly when `fits` is false.
template <class Append>
bool appended(Bytes& out, bool fits, uint64_t value, Append append) {
  const Bytes before = out;
  try {
    append();
  } catch (const std::length_error& e) {
    if (std::strcmp(e.what(), "MKV: element size does not fit VINT") != 0) fault("length_error message", value);
    if (out != before) fault("a refused size appended bytes", value);
    if (fits) fault("a size that fits was refused", value);
    return false;
  }
  if (!fits) fault("a size that does not fit was written", value);
  if (!std::equal(before.begin(), before.end(), out.begin())) fault("bytes before the element changed", value);
  return true;
}

// A size from the input: any 64-bit value scaled down by a chosen shift,
// or one just around the limit of a width.
uint64_t choose_size(kest::fuzz::FuzzInput& in) {
  const uint8_t how = in.byte();
  if (how & 0x80) {
    const int width = 1 + (how & 7);
    const uint64_t limit = (uint64_t{1} << (7 * width)) - 1;
    return limit - 3 + in.byte() % 6;  // limit - 3 .. limit + 2
  }
  return in.big_endian(8) >> (how % 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mkv = kest::mkv;
  kest::fuzz::FuzzInput in(data, size);
  for (int op = 0; op < 64 && in.remaining() > 0; ++op) {
    Bytes out(in.byte() % 4, 0xA5);
    const size_t start = out.size();
    switch (in.byte() % 7) {
      case 0: {
        const uint32_t id = static_cast<uint32_t>(in.big_endian(4));
        mkv::append_id(out, id);
        if (check_id(out, start, id) != out.size()) fault("ID followed by stray bytes", id);
        break;
      }
      case 1: {
        const uint64_t value = choose_size(in);
        const int width = in.byte() % 10;  // 9 is a width no VINT has
        const int need = shortest_width(value);
        const bool fits = value <= mkv::kMaxVintValue && width <= 8 && (width == 0 || width >= need);
        if (appended(out, fits, value, [&] { mkv::append_vint(out, value, width); })) {
          if (check_size(out, start, value, width) != out.size()) fault("VINT followed by stray bytes", value);
        }
        break;
      }
      case 2: {
        const uint32_t id = static_cast<uint32_t>(in.big_endian(4));
        const uint64_t value = in.big_endian(8) >> (in.byte() % 64);
        mkv::append_uint_element(out, id, value);
        const size_t size_at = check_id(out, start, id);
        const Vint length = read_vint(out, size_at);
        if (length.width != 1 || length.value < 1 || length.value > 8) fault("uint element size", value);
        const size_t payload = size_at + 1;
        if (payload + length.value != out.size()) fault("uint element length", value);
        uint64_t read = 0;
        for (size_t i = payload; i < out.size(); ++i) read = read << 8 | out[i];
        if (read != value) fault("uint element reads back as another value", value);
        if (length.value > 1 && out[payload] == 0) fault("uint element not in the fewest bytes", value);
        break;
      }
      case 3:
      case 4: {
        // Payloads up to 20 000 bytes cross the limits of widths 1 and 2.
        const uint32_t id = static_cast<uint32_t>(in.big_endian(4));
        const size_t length = static_cast<size_t>(in.big_endian(2) % 20000);
        const uint8_t fill = in.byte();
        uint64_t payload_offset = 0;
        if (in.byte() & 1) {
          mkv::append_string_element(out, id, std::string(length, static_cast<char>(fill)));
        } else {
          payload_offset = mkv::append_element(out, id, Bytes(length, fill));
        }
        const size_t payload = check_size(out, check_id(out, start, id), length, 0);
        if (payload_offset != 0 && payload_offset != payload) fault("payload offset", payload_offset);
        if (out.size() != payload + length) fault("payload length", length);
        for (size_t i = payload; i < out.size(); ++i) {
          if (out[i] != fill) fault("payload bytes differ", i);
        }
        break;
      }
      case 5: {
        const uint64_t value = in.big_endian(8);
        mkv::append_be64(out, value);
        uint64_t read = 0;
        for (size_t i = start; i < out.size(); ++i) read = read << 8 | out[i];
        if (out.size() != start + 8 || read != value) fault("be64 reads back as another value", value);
        break;
      }
      default: {
        mkv::append_unknown_size(out);
        const Vint vint = read_vint(out, start);
        if (vint.width != 8 || !vint.unknown || start + 8 != out.size()) fault("unknown size", vint.value);
        break;
      }
    }
    for (size_t i = 0; i < start; ++i) {
      if (out[i] != 0xA5) fault("bytes before the element changed", i);
    }
  }
  return 0;
}
