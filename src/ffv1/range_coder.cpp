#include "ffv1/range_coder.h"

#include <cstring>

namespace kest::ffv1 {
namespace {

// RFC 9043, section 3.8.1.4: the default state transition table.
constexpr uint8_t kDefaultStateTransition[256] = {
      0,   0,   0,   0,   0,   0,   0,   0,  20,  21,  22,  23,  24,  25,  26,  27,
     28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  37,  38,  39,  40,  41,  42,
     43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  56,  57,
     58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,
     74,  75,  75,  76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,
     89,  90,  91,  92,  93,  94,  94,  95,  96,  97,  98,  99, 100, 101, 102, 103,
    104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 114, 115, 116, 117, 118,
    119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 133,
    134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 145, 146, 147, 148, 149,
    150, 151, 152, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164,
    165, 166, 167, 168, 169, 170, 171, 171, 172, 173, 174, 175, 176, 177, 178, 179,
    180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 190, 191, 192, 194, 194,
    195, 196, 197, 198, 199, 200, 201, 202, 202, 204, 205, 206, 207, 208, 209, 209,
    210, 211, 212, 213, 215, 215, 216, 217, 218, 219, 220, 220, 222, 223, 224, 225,
    226, 227, 227, 229, 229, 230, 231, 232, 234, 234, 235, 236, 237, 238, 239, 240,
    241, 242, 243, 244, 245, 246, 247, 248, 248,   0,   0,   0,   0,   0,   0,   0,
};

// The custom state transition table that coder_type 2 installs in every
// slice. It keeps every state from 1 to 255 inside 1..255.
constexpr uint8_t kCustomStateTransition[256] = {
      0,  10,  10,  10,  10,  16,  16,  16,  28,  16,  16,  29,  42,  49,  20,  49,
     59,  25,  26,  26,  27,  31,  33,  33,  33,  34,  34,  37,  67,  38,  39,  39,
     40,  40,  41,  79,  43,  44,  45,  45,  48,  48,  64,  50,  51,  52,  88,  52,
     53,  74,  55,  57,  58,  58,  74,  60, 101,  61,  62,  84,  66,  66,  68,  69,
     87,  82,  71,  97,  73,  73,  82,  75, 111,  77,  94,  78,  87,  81,  83,  97,
     85,  83,  94,  86,  99,  89,  90,  99, 111,  92,  93, 134,  95,  98, 105,  98,
    105, 110, 102, 108, 102, 118, 103, 106, 106, 113, 109, 112, 114, 112, 116, 125,
    115, 116, 117, 117, 126, 119, 125, 121, 121, 123, 145, 124, 126, 131, 127, 129,
    165, 130, 132, 138, 133, 135, 145, 136, 137, 139, 146, 141, 143, 142, 144, 148,
    147, 155, 151, 149, 151, 150, 152, 157, 153, 154, 156, 168, 158, 162, 161, 160,
    172, 163, 169, 164, 166, 184, 167, 170, 177, 174, 171, 173, 182, 176, 180, 178,
    175, 189, 179, 181, 186, 183, 192, 185, 200, 187, 191, 188, 190, 197, 193, 196,
    197, 194, 195, 196, 198, 202, 199, 201, 210, 203, 207, 204, 205, 206, 208, 214,
    209, 211, 221, 212, 213, 215, 224, 216, 217, 218, 219, 220, 222, 228, 223, 225,
    226, 224, 227, 229, 240, 230, 231, 232, 233, 234, 235, 236, 238, 239, 237, 242,
    241, 243, 242, 244, 245, 246, 247, 248, 249, 250, 251, 252, 252, 253, 254, 255,
};

// kCustomStateTransition with entries 252 to 254 raised by one.
constexpr auto kRisingStateTransition = [] {
  struct Table {
    uint8_t entries[256];
  } table{};
  for (int i = 0; i < 256; ++i) table.entries[i] = kCustomStateTransition[i];
  for (int i = 252; i < 255; ++i) table.entries[i] = static_cast<uint8_t>(i + 1);
  return table;
}();

// kRisingStateTransition with entry 242 raised by one.
constexpr auto kOpenStateTransition = [] {
  auto table = kRisingStateTransition;
  table.entries[242] = 243;
  return table;
}();

constexpr auto kFrozenStateTransition = [] {
  struct Table {
    uint8_t entries[256];
  } table{};
  for (int i = 1; i < 256; ++i) table.entries[i] = static_cast<uint8_t>(i);
  return table;
}();

}  // namespace

const uint8_t* frozen_state_transition() { return kFrozenStateTransition.entries; }
const uint8_t* rising_state_transition() { return kRisingStateTransition.entries; }
const uint8_t* open_state_transition() { return kOpenStateTransition.entries; }

void derive_next_states(const uint8_t table[256], uint8_t one_state[256], uint8_t zero_state[256]) {
  one_state[0] = table[0];
  zero_state[0] = 0;
  for (int i = 1; i < 256; ++i) {
    one_state[i] = table[i];
    zero_state[256 - i] = static_cast<uint8_t>(256 - table[i]);
  }
}

void chain_state_transition(const uint8_t base[256], const uint8_t* wanted, int length, uint8_t* chain,
                            uint8_t table[256]) {
  bool taken[256] = {};
  taken[128] = true;
  // Whether state s may join the chain: neither it nor its mirror taken.
  const auto may_join = [&taken](int s) { return s >= 2 && s <= 254 && !taken[s] && !taken[256 - s]; };
  for (int k = 0; k < length; ++k) {
    const int want = wanted[k] < 2 ? 2 : wanted[k] > 254 ? 254 : wanted[k];
    int placed = want;
    for (int d = 1; d < 253 && !may_join(placed); ++d) {
      placed = may_join(want + d) ? want + d : may_join(want - d) ? want - d : placed;
    }
    chain[k] = static_cast<uint8_t>(placed);
    taken[placed] = taken[256 - placed] = true;
  }
  taken[128] = false;
  std::memcpy(table, base, 256);
  for (int s = 1; s < 256; ++s) {
    if (taken[s] || !taken[table[s]]) continue;
    const int step = table[s] >= s ? 1 : -1;
    int next = table[s];
    while (next >= 1 && next <= 255 && taken[next]) next += step;
    if (next < 1 || next > 255) {
      next = table[s];
      while (taken[next]) next -= step;
    }
    table[s] = static_cast<uint8_t>(next);
  }
  // A 0 on chain state c moves to 256 - table[256 - c], the first state.
  for (int k = 0; k < length; ++k) {
    table[chain[k]] = chain[k + 1 < length ? k + 1 : k];
    table[256 - chain[k]] = static_cast<uint8_t>(256 - chain[0]);
  }
}

const uint8_t* default_state_transition() { return kDefaultStateTransition; }
const uint8_t* custom_state_transition() { return kCustomStateTransition; }

RangeEncoder::RangeEncoder(std::vector<uint8_t>& out)
    : out(out), start(out.size()), registers{0, 0xFF00, 0, out.data() + out.size(), out.data() + out.size()} {
  derive_next_states(kDefaultStateTransition, next_state[1], next_state[0]);
  next_state[1][0] = 0;
}

void RangeEncoder::set_state_transition(const uint8_t table[256]) {
  derive_next_states(table, next_state[1], next_state[0]);
}

// The carry turns the trailing 0xFF bytes into 0x00 and raises the byte
// before them, which always lies inside this coder's output.
void RangeEncoder::carry_into(uint8_t* cursor) {
  uint8_t* byte = cursor;
  while (*--byte == 0xFF) *byte = 0;
  ++*byte;
}

// `out` is grown by half its size (at least 4 KiB) at a time; the bytes past
// the cursor are room, cut off again by finish(). Growing stops at the
// vector's capacity before it goes past it, so a caller that empties `out`
// between frames, keeping its capacity, never makes the vector reallocate
// once it has held the largest frame.
uint8_t* RangeEncoder::grow(uint8_t* cursor) {
  const size_t used = static_cast<size_t>(cursor - out.data());
  size_t size = used + (used / 2 > 4096 ? used / 2 : 4096);
  if (out.capacity() >= used + 4 && out.capacity() < size) size = out.capacity();
  try {
    out.resize(size);
  } catch (...) {
    out.resize(used);  // keeps what was written, drops the room
    throw;
  }
  return out.data() + used;
}

void RangeEncoder::put_zeros(uint8_t* context, size_t count) {
  Registers r = registers;
  uint8_t state = context[0];
  size_t n = 0;
  for (; n < count && next_state[1][state] != state; ++n) code_one(r, state);
  const uint32_t fixed = state;
  for (; n < count; ++n) {
    const uint32_t r1 = (r.range * fixed) >> 8;
    r.low += r.range - r1;
    r.range = r1;
    if (r.range < 0x100) renorm(r);
  }
  context[0] = state;
  registers = r;
}

uint64_t RangeEncoder::finish() {
  Registers r = registers;
  r.low += 0xFF;
  r.range = 0xFF;
  renorm(r);
  r.range = 0xFF;
  renorm(r);
  // Write what is still pending; the last of it is the byte a reader never
  // needs, and is left out.
  const int top = 16 + 8 * r.pending;
  if (r.low >> top) {
    carry_into(r.cursor);
    r.low &= (uint64_t{1} << top) - 1;
  }
  if (r.limit - r.cursor < 4) r.cursor = grow(r.cursor);
  for (int shift = top - 8; shift >= 16; shift -= 8) *r.cursor++ = static_cast<uint8_t>(r.low >> shift);
  --r.cursor;
  out.resize(static_cast<size_t>(r.cursor - out.data()));
  registers = r;
  return out.size() - start;
}

RangeDecoder::RangeDecoder(const uint8_t* data, uint64_t size)
    : data(data), data_end(data + size), registers{0, 0xFF00, data, data + size} {
  derive_next_states(kDefaultStateTransition, next_state[1], next_state[0]);
  next_state[1][0] = 0;
  Registers& r = registers;
  for (int i = 0; i < 2 && r.cursor < r.end; ++i) r.low += static_cast<uint32_t>(*r.cursor++) << (8 - 8 * i);
  // A stream starts below 0xFF00 (see the encoder). One that does not is
  // damaged: it reads as 0xFF00 and takes no more bytes in.
  if (r.low >= 0xFF00) {
    r.low = 0xFF00;
    r.end = r.cursor;
  }
}

void RangeDecoder::set_state_transition(const uint8_t table[256]) {
  derive_next_states(table, next_state[1], next_state[0]);
}

int RangeDecoder::get_symbol(uint8_t* context, bool is_signed) {
  Registers r = registers;
  const int value = is_signed ? decode_symbol<true>(r, context) : decode_symbol<false>(r, context);
  registers = r;
  return value;
}

}  // namespace kest::ffv1
