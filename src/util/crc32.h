// The CRC-32 of ZIP, gzip and PNG (IEEE polynomial, as zlib and Go compute it).
#pragma once

#include <cstdint>
#include <span>

namespace util {

// The CRC of data, continuing from the CRC of what came before it (0 for a start).
std::uint32_t Crc32(std::span<const char> data, std::uint32_t crc = 0);

// The CRC of what crc covered followed by n zero bytes, without looking at them (in time
// logarithmic in n).
std::uint32_t Crc32OfZeros(std::uint32_t crc, std::uint32_t n);

}  // namespace util
