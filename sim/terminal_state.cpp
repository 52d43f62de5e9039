/*
 * Builds the terminal's default state, cuts names out of downloaded headers, totals the records
 * and makes predictable sample data. Sample_State starts from the default state and lets
 * Fill_Sample fill one file.
 */
#include "terminal_state.h"

namespace vek::sim {

TerminalState::TerminalState() {
    for (int i = 0; i < kDataFiles; ++i) files[static_cast<std::size_t>(i)].name = "DATA" + std::to_string(i);
}

Bytes TaskStore::Task_Name() const {
    // Position 0 is valid even in an empty string, so without an announcement the name is simply
    // empty.
    Bytes name = announcement.substr(0, 8);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
}

Bytes TaskStore::Free_Task_Name() const {
    // Trailing zeros and spaces go in any mix; inner ones stay.
    Bytes name = free_header.substr(0, 9);
    while (!name.empty() && (name.back() == '\0' || name.back() == ' ')) name.pop_back();
    return name;
}

std::size_t TerminalState::Total_Records() const {
    std::size_t n = 0;
    for (const auto& f : files) n += f.records.size();
    return n;
}

void Fill_Sample(DataFile& file, std::size_t records, std::size_t fields) {
    // Larger counts are cut silently: 70000 records become 65535.
    if (records > kMaxRecords) records = kMaxRecords;
    if (fields > kMaxFields) fields = kMaxFields;
    file.field_count = fields;
    // Dropping the old records makes a repeated fill replace, not append.
    file.records.clear();
    file.records.reserve(records);
    for (std::size_t r = 0; r < records; ++r) {
        std::vector<Bytes> rec;
        rec.reserve(fields);
        // 'R' + ..., not "R" + ...: g++ 12 at -O3 warns (-Wrestrict, a false
        // positive) on a string literal + a temporary string.
        for (std::size_t f = 0; f < fields; ++f) rec.push_back('R' + std::to_string(r + 1) + 'F' + std::to_string(f + 1));
        file.records.push_back(std::move(rec));
    }
}

TerminalState Sample_State(std::size_t records, std::size_t fields) {
    TerminalState s;
    Fill_Sample(s.files[0], records, fields);
    return s;
}

}  // namespace vek::sim
