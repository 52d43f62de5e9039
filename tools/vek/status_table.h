// The status text's file table, read one way for every subcommand.
#pragma once
#include <cstddef>
#include <string>

namespace vek::cli {

// The file table of a status text ("RX"): 17 characters a data file, its
// name in the first 8, its record count in the 5 at 8 and its field count in
// the 2 at 14. Numbers may lead with spaces; any other non-digit (0xFF,
// 0x7F) ends one.
constexpr int kDataFiles = 9;
struct StatusEntry {
    std::string name;  // the 8 characters as sent
    long records = 0;
    long fields = 0;
};
struct StatusTable {
    int files = 0;  // entries the text holds whole, from data file 0 on
    StatusEntry entry[kDataFiles];
    // The record count of data file i; 0 for a file the text does not hold.
    long Records(int i) const { return i < files ? entry[i].records : 0; }
};
StatusTable Parse_Status(const char* text, std::size_t len);

}  // namespace vek::cli
