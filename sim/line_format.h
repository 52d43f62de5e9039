// The character format of the serial line as the terminal is configured for
// it. The simulator must be told: a pseudo-terminal carries 8 bits whatever
// the host asked for, while a real 7-bit line drops the top bit.
#pragma once
#include <cstdint>

namespace vek::sim {

struct LineFormat {
    std::uint32_t baud = 9600;
    int data_bits = 8;       // 5 to 8
    int stop_half_bits = 2;  // stop bits in halves: 2 one, 3 one and a half, 4 two
    int parity = 0;          // 0 none, 1 odd, 2 even, 3 mark, 4 space

    bool Seven_Bit() const { return data_bits == 7; }
    std::uint8_t Mask() const {
        return data_bits >= 8 || data_bits < 5 ? 0xFF : static_cast<std::uint8_t>((1u << data_bits) - 1u);
    }
    // Half bit times of one character: start + data + parity + stop.
    int Frame_Half_Bits() const { return 2 * (1 + data_bits + (parity != 0 ? 1 : 0)) + stop_half_bits; }
    // One character on the wire, in nanoseconds.
    std::int64_t Char_Time_Ns() const {
        if (baud == 0) return 0;
        return static_cast<std::int64_t>(Frame_Half_Bits()) * 500000000LL / static_cast<std::int64_t>(baud);
    }
};

}  // namespace vek::sim
