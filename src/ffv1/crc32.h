// CRC-32 of FFV1 data: of every slice (its footer carries it, ffv1/slices.h)
// and of the configuration record.
#pragma once

#include <cstdint>

namespace kest::ffv1 {

// CRC-32 with the IEEE 802.3 polynomial 0x04C11DB7, most significant bit
// first, initial value 0, no final XOR. crc32_ieee("abc") is 0x2C17398C.
uint32_t crc32_ieee(const uint8_t* data, uint64_t size);

}  // namespace kest::ffv1
