// Block checksum of a counted block: the payload's byte sum modulo 256,
// reduced to its low 7 bits on a 7-data-bit line. Shared with the simulator.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {
inline std::uint8_t Block_Checksum(const std::uint8_t* data, std::size_t n, bool seven_bit) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += data[i];
    return static_cast<std::uint8_t>(seven_bit ? (sum & 0x7Fu) : (sum & 0xFFu));
}
}  // namespace vek
