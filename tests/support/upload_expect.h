// The bytes an upload to a file must produce, built from what the simulated
// terminal holds (not from anything the library computes).
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>

#include "terminal_state.h"

namespace vek::test {

struct Upload_Format_Bytes {
    std::string separator = ",";
    std::string line_end = "\r";
    bool header = true;
};

// A field's text as it reaches the file: its bytes up to the first zero.
inline std::string Field_Text(const std::string& field) { return field.substr(0, field.find('\0')); }

// The output of an upload of `file` whose first `blocks` upload blocks
// arrived whole (block 0 the leading field, then every field of every
// record in order); by default all of them.
inline std::string Expected_Output(const sim::DataFile& file, const Upload_Format_Bytes& format,
                                   std::size_t blocks = static_cast<std::size_t>(-1)) {
    std::string out;
    if (blocks == 0) return out;
    if (format.header) out += Field_Text(file.name) + format.line_end;
    const std::size_t fields = std::min(file.field_count, sim::kMaxFields);
    const std::size_t records = std::min(file.records.size(), sim::kMaxRecords);
    std::size_t sent = 1;
    for (std::size_t r = 0; r < records && fields > 0; ++r) {
        const auto& record = file.records[r];
        for (std::size_t f = 0; f < fields; ++f) {
            if (sent++ >= blocks) return out;
            // Short records go out padded with empty fields.
            out += f < record.size() ? Field_Text(record[f]) : std::string();
            out += f + 1 < fields ? format.separator : format.line_end;
        }
    }
    return out;
}

}  // namespace vek::test
