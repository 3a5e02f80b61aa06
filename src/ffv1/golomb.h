// Golomb-Rice coding of FFV1 samples (coder_type 0, RFC 9043 section
// 3.8.2): a slice's header stays range-coded, closed by a sentinel bit, and
// its samples follow as a bit stream, most significant bit first, padded with
// 0 bits to a whole byte:
//
//     +-------------------------------+------------------------+--------+
//     | range-coded: keyframe bit,    | Golomb-Rice bits of    | footer |
//     | header, sentinel 0 on 129     | the samples, 0-padded  |        |
//     +-------------------------------+------------------------+--------+
//
// A reader finds where the bits start from the range decoder: after the
// sentinel it has read exactly one byte past the range-coded bytes.
//
// Each residual is coded on the adaptive state of its context (VlcState):
// folded against the context's bias, then as a Rice code with parameter k,
//
//     u < 12 << k:  (u >> k) 0 bits, a 1, then the k low bits of u
//     otherwise:    twelve 0 bits (the escape), then u - 11 in 16 bits
//
// where u is the signed value zigzagged (0, -1, 1, -2 ... to 0, 1, 2, 3 ...)
// and k the smallest with count << k >= error_sum.
//
// Run mode: where a sample's context is 0 (flat neighbours), the coder counts
// the residuals of 0 that follow, within the row, and codes the run in chunks
// of 2^kLog2Run[run_index] samples: a 1 bit per whole chunk (run_index goes
// up), and at the first sample that differs a 0 bit and the rest of the run
// in kLog2Run[run_index] bits (run_index goes down); that sample is then coded
// on its context with its magnitude lowered by one where positive, since it
// cannot be 0. A run still open at the end of a row ends with a 1 bit if any
// samples remain in it. run_index lives for the slice, the run for the row.
//
// Two readings. For 16-bit samples the decoders part ways in two places:
// ffmpeg keeps error_sum in 16 bits, so that a sum past 65535 wraps, and
// its median predictor takes the samples as signed, as it does for the
// range coder; RFC 9043 keeps the sum whole and takes the samples of these
// codes as unsigned (its signed rule names the range coder only), and
// MediaConch reads so. Where neither happens, both read the same samples;
// elsewhere they read different k and different predictions, and so
// different samples. This coder writes ffmpeg's reading and tells where a
// slice would be read the other way too (ambiguous): a sum past 65535, or
// a prediction that changes with the sign of its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kest::ffv1 {

// The adaptive state of one context. error_sum is 16 bits wide and wraps,
// as in the decoders that read these streams.
struct VlcState {
  int16_t drift;
  uint16_t error_sum;
  int8_t bias;
  uint8_t count;
};

constexpr VlcState kInitialVlcState = {0, 4, 0, 1};

// Bits of the run chunks, by run_index (shared with JPEG-LS).
constexpr uint8_t kLog2Run[41] = {0, 0, 0, 0, 1, 1, 1, 1, 2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr int kMaxRunIndex = 40;

// Rice codes escape with this many 0 bits, and then give u - kRiceLimit + 1
// in kEscapeBits bits (the sample depth).
constexpr int kRiceLimit = 12;
constexpr int kEscapeBits = 16;

// The Rice parameter of a state: the smallest k with count << k >= error_sum.
inline int rice_parameter(const VlcState& state) {
  const uint32_t count = state.count;
  const uint32_t error_sum = state.error_sum;
  if (count >= error_sum) return 0;
  int k = __builtin_clz(count) - __builtin_clz(error_sum);
  if ((count << k) < error_sum) ++k;
  return k;
}

// Moves a state on after the folded value `v` was coded on it.
inline void update_vlc_state(VlcState& state, int32_t v) {
  int32_t drift = state.drift + v;
  int32_t count = state.count;
  state.error_sum = static_cast<uint16_t>(state.error_sum + (v < 0 ? -v : v));
  if (count == 128) {
    count >>= 1;
    drift >>= 1;
    state.error_sum = static_cast<uint16_t>(state.error_sum >> 1);
  }
  ++count;
  if (drift <= -count) {
    if (state.bias > -128) --state.bias;
    drift = drift + count > -count + 1 ? drift + count : -count + 1;
  } else if (drift > 0) {
    if (state.bias < 127) ++state.bias;
    drift = drift - count < 0 ? drift - count : 0;
  }
  state.drift = static_cast<int16_t>(drift);
  state.count = static_cast<uint8_t>(count);
}

// -1 where the coded value is the complement of the folded one (a context
// whose errors drift negative), else 0.
inline int32_t vlc_flip(const VlcState& state) { return (2 * state.drift + state.count) >> 31; }

// Appends bits to a byte vector, most significant first. The vector is grown
// ahead of the bits written; finish() pads the last byte with 0 bits and cuts
// the vector to the bytes written.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out(out), start(out.size()) {}

  // Makes room for at least `bytes` more bytes; call before a run of puts
  // that may write that many (a row of samples: 8 bytes a sample suffice).
  void reserve(size_t bytes) {
    if (static_cast<size_t>(limit - cursor) >= bytes) return;
    const size_t written = cursor == nullptr ? start : static_cast<size_t>(cursor - out.data());
    size_t size = out.size() > 64 ? out.size() : 64;
    while (size - written < bytes) size *= 2;
    out.resize(size);
    cursor = out.data() + written;
    limit = out.data() + out.size();
  }

  // Puts the `count` (0 to 32) low bits of `value`, whose higher bits are 0.
  void put(uint32_t value, int count) {
    held = (held << count) | value;
    held_bits += count;
    if (held_bits >= 32) {
      held_bits -= 32;
      const uint32_t word = static_cast<uint32_t>(held >> held_bits);
      cursor[0] = static_cast<uint8_t>(word >> 24);
      cursor[1] = static_cast<uint8_t>(word >> 16);
      cursor[2] = static_cast<uint8_t>(word >> 8);
      cursor[3] = static_cast<uint8_t>(word);
      cursor += 4;
    }
  }

  // Writes the bits still held, padded to a whole byte, and returns the
  // number of bytes appended since construction.
  uint64_t finish();

 private:
  std::vector<uint8_t>& out;
  size_t start;
  uint8_t* cursor = nullptr;
  uint8_t* limit = nullptr;
  uint64_t held = 0;
  int held_bits = 0;
};

// Puts the Rice code of the unsigned value `u` with parameter `k`.
inline void put_rice(BitWriter& bits, uint32_t u, int k) {
  const uint32_t prefix = u >> k;
  if (prefix < kRiceLimit) {
    bits.put((1u << k) | (u & ((1u << k) - 1)), static_cast<int>(prefix) + 1 + k);
  } else {
    bits.put(0, kRiceLimit);
    bits.put(u - (kRiceLimit - 1), kEscapeBits);
  }
}

// Codes the residual `value` (-32768..32767) on `state`. Ors into `sums`
// the error sum as it is before the wrap, so that a caller finds a sum past
// 65535 in sums >> 16.
inline void put_vlc_symbol(BitWriter& bits, VlcState& state, int32_t value, uint32_t& sums) {
  const int32_t folded = static_cast<int16_t>(value - state.bias);
  const int k = rice_parameter(state);
  const int32_t coded = folded ^ vlc_flip(state);
  put_rice(bits, static_cast<uint32_t>(2 * coded) ^ static_cast<uint32_t>(coded >> 31), k);
  sums |= state.error_sum + static_cast<uint32_t>(folded < 0 ? -folded : folded);
  update_vlc_state(state, folded);
}

// Reads bits most significant first from `size` bytes; past them it reads 0
// bits and counts them, so that a caller can tell that a stream ran over.
class BitReader {
 public:
  BitReader(const uint8_t* data, uint64_t size) : cursor(data), end(data + size), total_bits(8 * size) {}

  // Takes `count` (0 to 24) bits.
  uint32_t get(int count) {
    fill();
    const uint32_t value = count == 0 ? 0 : static_cast<uint32_t>(cache >> (64 - count));
    cache <<= count;
    cached -= count;
    used += static_cast<uint64_t>(count);
    return value;
  }

  // The Rice code with parameter `k`.
  uint32_t get_rice(int k) {
    fill();
    const int zeros = cache == 0 ? 64 : __builtin_clzll(cache);
    if (zeros < kRiceLimit) {
      skip(zeros + 1);
      return (static_cast<uint32_t>(zeros) << k) | get(k);
    }
    skip(kRiceLimit);
    return get(kEscapeBits) + (kRiceLimit - 1);
  }

  // Bits taken so far, and bits in the input.
  uint64_t bits_used() const { return used; }
  uint64_t bits_available() const { return total_bits; }

 private:
  void skip(int count) {
    cache <<= count;
    cached -= count;
    used += static_cast<uint64_t>(count);
  }

  // Keeps at least 57 bits in `cache`, left-aligned, 0 bits past the end.
  void fill() {
    while (cached <= 56) {
      const uint64_t byte = cursor < end ? *cursor++ : 0;
      cache |= byte << (56 - cached);
      cached += 8;
    }
  }

  const uint8_t* cursor;
  const uint8_t* end;
  uint64_t total_bits;
  uint64_t used = 0;
  uint64_t cache = 0;
  int cached = 0;
};

// The residual coded on `state`.
inline int32_t get_vlc_symbol(BitReader& bits, VlcState& state) {
  const uint32_t u = bits.get_rice(rice_parameter(state));
  const int32_t coded = static_cast<int32_t>(u >> 1) ^ -static_cast<int32_t>(u & 1);
  const int32_t folded = coded ^ vlc_flip(state);
  const int32_t value = static_cast<int16_t>(folded + state.bias);
  update_vlc_state(state, folded);
  return value;
}

}  // namespace kest::ffv1
