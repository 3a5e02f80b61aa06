// CRC-32 of FFV1 data and the slice footer that carries it.
#pragma once

#include <cstdint>
#include <vector>

namespace kest::ffv1 {

// CRC-32 with the IEEE 802.3 polynomial 0x04C11DB7, most significant bit
// first, initial value 0, no final XOR. crc32_ieee("abc") is 0x2C17398C.
uint32_t crc32_ieee(const uint8_t* data, uint64_t size);

// Closes the slice that begins at index `slice_start` of `bytes` and runs to
// its end with the 8-byte footer
//
//     +----------------+--------------+----------------------------+
//     | slice_size     | error_status | CRC-32 of slice and the    |
//     | 24 bit, BE     | 8 bit, 0     | four bytes before, 32 bit  |
//     +----------------+--------------+----------------------------+
//
// so that the CRC over the whole slice, footer included, is 0. A slice of
// more than 0xFFFFFF bytes throws std::runtime_error and leaves `bytes` as it
// was.
void append_slice_footer(std::vector<uint8_t>& bytes, uint64_t slice_start);

}  // namespace kest::ffv1
