// The terminal file table: record and field counts of the terminal's nine
// data files, read from the status reply "RX". Shared by the upload (how
// much to fetch) and the download (whether the terminal still holds data).
#pragma once
#include <cstdint>

namespace vek {

// Nine terminal data files, designators '0' to '8'.
inline constexpr int kDataFiles = 9;

struct FileEntry {
    int record_count = 0;          // 0 to 65535
    std::uint8_t field_count = 0;  // fields per record, 0 to 99
};

// Entry i (0 to 8) of the table; an index outside that range gives an empty
// entry.
FileEntry File_Entry(int i);

// Refills all nine entries from a fresh status reply (the terminal must be
// online). The reply area is cleared first, so a failed or short reply gives
// counts of 0, never leftovers. Returns 1 when the status read succeeded,
// 0 when it failed (the read's own error code is left as it is).
int Load_File_Table();

}  // namespace vek
