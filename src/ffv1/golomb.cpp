/*
 * Flushes the held bits as whole bytes, pads any last partial byte with 0 bits, and trims the
 * vector to what was written.
 */
#include "ffv1/golomb.h"

namespace kest::ffv1 {

uint64_t BitWriter::finish() {
  reserve(8);
  while (held_bits >= 8) {
    held_bits -= 8;
    *cursor++ = static_cast<uint8_t>(held >> held_bits);
  }
  // For example, three held bits 101 become the byte 10100000.
  if (held_bits > 0) *cursor++ = static_cast<uint8_t>(held << (8 - held_bits));
  held_bits = 0;
  out.resize(static_cast<size_t>(cursor - out.data()));
  return out.size() - start;
}

}  // namespace kest::ffv1
