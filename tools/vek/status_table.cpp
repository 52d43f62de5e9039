/*
 * Cuts a fixed-width status text into file entries, stopping at the first entry the text does not
 * hold whole.
 */
#include "status_table.h"

namespace vek::cli {
namespace {

// Spaces are skipped only before the first digit: "  12 " gives 12, and a field without digits
// gives 0.
long Status_Number(const char* text, std::size_t len, std::size_t pos, std::size_t width) {
    long v = 0;
    bool any = false;
    for (std::size_t i = pos; i < pos + width && i < len; ++i) {
        const char c = text[i];
        if (c == ' ' && !any) continue;
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        any = true;
    }
    return v;
}

}  // namespace

StatusTable Parse_Status(const char* text, std::size_t len) {
    constexpr std::size_t kStride = 17;
    constexpr std::size_t kEntry = 16;
    StatusTable table;
    for (int i = 0; i < kDataFiles; ++i) {
        const std::size_t at = kStride * static_cast<std::size_t>(i);
        // Asks for 16 bytes, not 17, so the last entry may come without its 17th byte.
        if (at + kEntry > len) break;
        StatusEntry& e = table.entry[i];
        e.name.assign(text + at, 8);
        e.records = Status_Number(text, len, at + 8, 5);
        e.fields = Status_Number(text, len, at + 14, 2);
        table.files = i + 1;
    }
    return table;
}

}  // namespace vek::cli
