#include "upload/file_table.h"

#include <cstring>

#include "commands/data_commands.h"
#include "protocol/frames.h"

namespace vek {
namespace {

std::uint8_t g_scratch[kScratchSize] = {};
FileEntry g_table[kDataFiles] = {};

// Status reply layout: 17 bytes per data file, record count at 17i+8
// (five digits), field count at 17i+14 (two digits).
constexpr std::size_t kEntryStride = 17;
constexpr std::size_t kRecordsAt = 8;
constexpr std::size_t kRecordDigits = 5;
constexpr std::size_t kFieldsAt = 14;
constexpr std::size_t kFieldDigits = 2;

bool Power_Of_Ten(int d) {
    if (d < 1) return false;
    while (d % 10 == 0) d /= 10;
    return d == 1;
}

}  // namespace

std::uint8_t* Scratch() { return g_scratch; }

void Clear_Scratch() { std::memset(g_scratch, 0, sizeof g_scratch); }

int Get_Decimal(std::uint8_t p) {
    std::size_t i = p;
    while (i < kScratchScan && g_scratch[i] == ' ') ++i;
    long value = 0;
    while (i < kScratchScan && g_scratch[i] >= '0' && g_scratch[i] <= '9') {
        // Saturate early so a digit run of any length cannot overflow.
        if (value <= 65535) value = value * 10 + (g_scratch[i] - '0');
        ++i;
    }
    return value > 65535 ? 65535 : static_cast<int>(value);
}

void Put_Decimal(int v, int d, char f, std::uint8_t p) {
    if (v < 0 || !Power_Of_Ten(d)) return;
    long long value = v;
    long long div = d;
    value %= div * 10;
    std::size_t pos = p;
    auto put = [&pos](char c) {
        if (pos < kScratchSize) g_scratch[pos] = static_cast<std::uint8_t>(c);
        ++pos;
    };
    // v + 1, not v: a value one below a power of ten keeps a '0' before it.
    while (div > value + 1) {
        put(f);
        div /= 10;
    }
    if (f == ' ' && value == 0) return;
    while (div > 0) {
        put(static_cast<char>('0' + value / div));
        value %= div;
        div /= 10;
    }
}

int Parse_Decimal(const std::uint8_t* src, std::size_t n) {
    Clear_Scratch();
    if (n > kScratchScan) n = kScratchScan;
    if (src != nullptr && n > 0) std::memcpy(g_scratch, src, n);
    return Get_Decimal(0);
}

FileEntry File_Entry(int i) {
    if (i < 0 || i >= kDataFiles) return FileEntry{};
    return g_table[i];
}

int Load_File_Table() {
    char reply[kReplyArea] = {};
    const int ok = Get_Data("RX", reply);
    auto* bytes = reinterpret_cast<std::uint8_t*>(reply);
    // The terminal pads unused digits with 0xFF or 0x7F; they end a number.
    for (std::size_t i = 0; i + 1 < kReplyArea; ++i) {
        if (bytes[i] == 0xFF || bytes[i] == 0x7F) bytes[i] = 0;
    }
    for (int i = 0; i < kDataFiles; ++i) {
        const std::size_t base = kEntryStride * static_cast<std::size_t>(i);
        g_table[i].record_count = Parse_Decimal(bytes + base + kRecordsAt, kRecordDigits);
        g_table[i].field_count =
            static_cast<std::uint8_t>(Parse_Decimal(bytes + base + kFieldsAt, kFieldDigits) & 0xFF);
    }
    return ok != 0 ? 1 : 0;
}

void Reset_File_Table() {
    Clear_Scratch();
    for (FileEntry& e : g_table) e = FileEntry{};
}

}  // namespace vek
