// Control characters of the terminal's serial protocol. Shared with the
// simulated terminal: the only protocol fact both sides take from one place.
#pragma once
#include <cstdint>

namespace vek::ctl {
inline constexpr std::uint8_t STX = 0x02;
inline constexpr std::uint8_t ETX = 0x03;
inline constexpr std::uint8_t ENQ = 0x05;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t BEL = 0x07;
inline constexpr std::uint8_t CR = 0x0D;
inline constexpr std::uint8_t DC3 = 0x13;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SYN = 0x16;
inline constexpr std::uint8_t ESC = 0x1B;
}  // namespace vek::ctl
