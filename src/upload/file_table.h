// The scratch buffer in which decimal texts at fixed positions are read and
// built, and the terminal file table read from the status reply "RX".
// Shared by the upload and the download.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// 129 bytes (positions 0 to 128); numbers are read up to position 127 only.
inline constexpr std::size_t kScratchSize = 129;
inline constexpr std::size_t kScratchScan = 128;

// The process-wide scratch buffer. No value survives from one exported call
// to the next: every user clears or fills it first.
std::uint8_t* Scratch();
void Clear_Scratch();

// The number at position p: leading spaces (0x20 only) skipped, then the
// digits '0'-'9' up to the first other byte or position 127. No digit gives 0;
// values above 65535 give 65535. p of 128 or more gives 0.
int Get_Decimal(std::uint8_t p);

// Writes v from position p on, width set by the starting divisor d (10: two
// positions, 100: three ...). Positions before the first significant digit
// get the fill f, except that the position just before it stays '0' when
// v + 1 is a power of ten; 0 with a space fill leaves only fill characters.
// Safe form of the unchecked cases: nothing is written for v < 0 or a d that
// is not a power of ten, a v of 10 * d or more keeps its low digits, and
// writing stops at the end of the buffer.
void Put_Decimal(int v, int d, char f, std::uint8_t p);

// Clear_Scratch, copy n bytes of src (at most 128 are taken) to position 0,
// then Get_Decimal(0): the number ends with the copied bytes at the latest.
int Parse_Decimal(const std::uint8_t* src, std::size_t n);

// Nine terminal data files, designators '0' to '8'.
inline constexpr int kDataFiles = 9;

struct FileEntry {
    int record_count = 0;           // 0 to 65535
    std::uint8_t field_count = 0;   // fields per record, 0 to 99
};

// Entry i (0 to 8) of the table; an index outside that range gives an empty
// entry.
FileEntry File_Entry(int i);

// Refills all nine entries from a fresh status reply (the terminal must be
// online). The reply area is cleared first, so a failed or short reply gives
// counts of 0, never leftovers. Returns 1 when the status read succeeded,
// 0 when it failed (the read's own error code is left as it is).
int Load_File_Table();

// Load-time state of the scratch buffer and the table. For tests.
void Reset_File_Table();

}  // namespace vek
