// A caller area of n bytes with 16 guard bytes on each side, all filled with
// one value, so a test sees any write outside the area (and whether the area
// was touched at all).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vek::test {

struct GuardedArea {
    static constexpr std::size_t kGuard = 16;
    explicit GuardedArea(std::size_t n, std::uint8_t fill = 0xA5) : bytes(n + 2 * kGuard, fill), size(n), fill(fill) {}
    std::uint8_t* area() { return bytes.data() + kGuard; }
    char* text() { return reinterpret_cast<char*>(area()); }
    std::vector<std::uint8_t> Content() const {
        return std::vector<std::uint8_t>(bytes.begin() + kGuard, bytes.begin() + static_cast<std::ptrdiff_t>(kGuard + size));
    }
    bool Guards_Intact() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            if (bytes[i] != fill || bytes[kGuard + size + i] != fill) return false;
        }
        return true;
    }
    bool Untouched() const {
        return std::all_of(bytes.begin(), bytes.end(), [this](std::uint8_t b) { return b == fill; });
    }
    std::vector<std::uint8_t> bytes;
    std::size_t size;
    std::uint8_t fill;
};

}  // namespace vek::test
