#include "terminal_state.h"

namespace vek::sim {

Terminal_State::Terminal_State() {
    for (int i = 0; i < DATA_FILES; ++i) files[static_cast<std::size_t>(i)].name = "DATA" + std::to_string(i);
}

std::size_t Terminal_State::Total_Records() const {
    std::size_t n = 0;
    for (const auto& f : files) n += f.records.size();
    return n;
}

void Fill_Sample(Data_File& file, std::size_t records, std::size_t fields) {
    if (records > MAX_RECORDS) records = MAX_RECORDS;
    if (fields > MAX_FIELDS) fields = MAX_FIELDS;
    file.field_count = fields;
    file.records.clear();
    file.records.reserve(records);
    for (std::size_t r = 0; r < records; ++r) {
        std::vector<Bytes> rec;
        rec.reserve(fields);
        for (std::size_t f = 0; f < fields; ++f) rec.push_back("R" + std::to_string(r + 1) + "F" + std::to_string(f + 1));
        file.records.push_back(std::move(rec));
    }
}

Terminal_State Sample_State(std::size_t records, std::size_t fields) {
    Terminal_State s;
    Fill_Sample(s.files[0], records, fields);
    return s;
}

}  // namespace vek::sim
