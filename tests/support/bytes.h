// Byte strings as tests write them, and the one builder of counted blocks
// (length, payload, checksum). The checksum is summed here, not by the
// library's own routine, so a fault in that routine cannot hide in the
// expected bytes.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vek::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A counted block: length, payload, checksum (the payload's sum, 7 bits of
// it on a 7-data-bit line).
inline Bytes Counted(const Bytes& payload, bool seven_bit = false) {
    unsigned sum = 0;
    Bytes out;
    out.reserve(payload.size() + 2);
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    for (auto b : payload) {
        out.push_back(b);
        sum += b;
    }
    out.push_back(static_cast<std::uint8_t>(seven_bit ? sum & 0x7F : sum & 0xFF));
    return out;
}
inline Bytes Counted(const std::string& text, bool seven_bit = false) { return Counted(B(text), seven_bit); }

// The same block with a checksum that does not add up.
inline Bytes Bad_Counted(const Bytes& payload) {
    Bytes out = Counted(payload);
    out.back() = static_cast<std::uint8_t>(out.back() + 1);
    return out;
}
inline Bytes Bad_Counted(const std::string& text) { return Bad_Counted(B(text)); }

}  // namespace vek::test
