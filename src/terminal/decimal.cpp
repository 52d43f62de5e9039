/*
 * Converts between numbers and decimal digits in a scratch area owned by the caller, bounding both
 * value and position.
 */
#include "terminal/decimal.h"

#include <cstring>

namespace vek {
namespace {

bool Power_Of_Ten(int d) {
    // Zero must be turned away here: 0 % 10 stays 0, so the loop would never end.
    if (d < 1) return false;
    while (d % 10 == 0) d /= 10;
    return d == 1;
}

}  // namespace

void Clear_Scratch(ScratchArea& area) { std::memset(area, 0, kScratchSize); }

int Get_Decimal(const ScratchArea& area, std::uint8_t p) {
    std::size_t i = p;
    while (i < kScratchScan && area[i] == ' ') ++i;
    long value = 0;
    while (i < kScratchScan && area[i] >= '0' && area[i] <= '9') {
        // Saturate early so a digit run of any length cannot overflow.
        if (value <= 65535) value = value * 10 + (area[i] - '0');
        ++i;
    }
    return value > 65535 ? 65535 : static_cast<int>(value);
}

void Put_Decimal(ScratchArea& area, int v, int d, char f, std::uint8_t p) {
    if (v < 0 || !Power_Of_Ten(d)) return;
    long long value = v;
    long long div = d;
    // Drops digits beyond the width: v = 1234 with d = 100 becomes 234. In long long, div * 10
    // cannot overflow even for d = 1000000000.
    value %= div * 10;
    std::size_t pos = p;
    auto put = [&area, &pos](char c) {
        if (pos < kScratchSize) area[pos] = static_cast<std::uint8_t>(c);
        ++pos;
    };
    // v + 1, not v: a value one below a power of ten keeps a '0' before it.
    while (div > value + 1) {
        put(f);
        div /= 10;
    }
    // With d = 100, a zero has put two spaces by now; the third position is not written and keeps
    // what the area held.
    if (f == ' ' && value == 0) return;
    while (div > 0) {
        put(static_cast<char>('0' + value / div));
        value %= div;
        div /= 10;
    }
}

int Parse_Decimal(ScratchArea& area, const std::uint8_t* src, std::size_t n) {
    Clear_Scratch(area);
    if (n > kScratchScan) n = kScratchScan;
    if (src != nullptr && n > 0) std::memcpy(area, src, n);
    return Get_Decimal(area, 0);
}

}  // namespace vek
