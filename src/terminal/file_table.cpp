#include "terminal/file_table.h"

#include <cstring>

#include "context/context.h"
#include "protocol/frames.h"
#include "protocol/queries.h"
#include "terminal/decimal.h"

namespace vek {

// A part of each link's context (listed in context/parts.h).
struct FileTable {
    FileEntry entries[kDataFiles] = {};
};

namespace {

FileTable& Table() { return Part<FileTable>(); }

// Status reply layout: 17 bytes per data file, record count at 17i+8
// (five digits), field count at 17i+14 (two digits).
constexpr std::size_t kEntryStride = 17;
constexpr std::size_t kRecordsAt = 8;
constexpr std::size_t kRecordDigits = 5;
constexpr std::size_t kFieldsAt = 14;
constexpr std::size_t kFieldDigits = 2;

}  // namespace

FileEntry File_Entry(int i) {
    if (i < 0 || i >= kDataFiles) return FileEntry{};
    return Table().entries[i];
}

int Load_File_Table() {
    char reply[kReplyArea] = {};
    const int ok = Query_Text("RX", reply);
    auto* bytes = reinterpret_cast<std::uint8_t*>(reply);
    // The terminal pads unused digits with 0xFF or 0x7F; they end a number.
    for (std::size_t i = 0; i + 1 < kReplyArea; ++i) {
        if (bytes[i] == 0xFF || bytes[i] == 0x7F) bytes[i] = 0;
    }
    ScratchArea scratch;
    FileTable& table = Table();
    for (int i = 0; i < kDataFiles; ++i) {
        const std::size_t base = kEntryStride * static_cast<std::size_t>(i);
        table.entries[i].record_count = Parse_Decimal(scratch, bytes + base + kRecordsAt, kRecordDigits);
        table.entries[i].field_count =
            static_cast<std::uint8_t>(Parse_Decimal(scratch, bytes + base + kFieldsAt, kFieldDigits) & 0xFF);
    }
    return ok != 0 ? 1 : 0;
}

}  // namespace vek
