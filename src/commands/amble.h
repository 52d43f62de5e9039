// The amble block: two short texts that the terminal keeps, read with "RP"
// and written with "BP" as one 23-byte counted block.
#pragma once
#include <cstddef>

namespace vek {

inline constexpr std::size_t kFirstAmbleMax = 10;
inline constexpr std::size_t kSecondAmbleMax = 11;
// Length byte and field of each text.
inline constexpr std::size_t kAmbleBlockSize = 1 + kFirstAmbleMax + 1 + kSecondAmbleMax;

// Copies as many bytes as each length byte says, at most kFirstAmbleMax to
// first and kSecondAmbleMax to second, and writes no terminator. On failure
// both areas stay as they were.
int Get_Amble(char* first, char* second);

// Texts longer than kFirstAmbleMax / kSecondAmbleMax are refused with nothing
// sent: a cut text would reach the terminal as a different one.
int Put_Amble(const char* first, const char* second);

}  // namespace vek
