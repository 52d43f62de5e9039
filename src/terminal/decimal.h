// Decimal texts at fixed positions, as the terminal's status reply, the
// task file's section headers and the free task header carry them. Pure
// functions over a caller's scratch area of kScratchSize bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// 129 bytes (positions 0 to 128); numbers are read up to position 127 only.
inline constexpr std::size_t kScratchSize = 129;
inline constexpr std::size_t kScratchScan = 128;

using ScratchArea = std::uint8_t[kScratchSize];

void Clear_Scratch(ScratchArea& area);

// The number at position p: leading spaces (0x20 only) skipped, then the
// digits '0'-'9' up to the first other byte or position 127. No digit gives 0;
// values above 65535 give 65535. p of 128 or more gives 0.
int Get_Decimal(const ScratchArea& area, std::uint8_t p);

// Writes v from position p on, width set by the starting divisor d (10: two
// positions, 100: three ...). Positions before the first significant digit
// get the fill f, except that the position just before it stays '0' when
// v + 1 is a power of ten; 0 with a space fill leaves only fill characters.
// Safe form of the unchecked cases: nothing is written for v < 0 or a d that
// is not a power of ten, a v of 10 * d or more keeps its low digits, and
// writing stops at the end of the area.
void Put_Decimal(ScratchArea& area, int v, int d, char f, std::uint8_t p);

// Clears the area, copies n bytes of src (at most 128 are taken) to position
// 0, then Get_Decimal(0): the number ends with the copied bytes at the latest.
int Parse_Decimal(ScratchArea& area, const std::uint8_t* src, std::size_t n);

}  // namespace vek
