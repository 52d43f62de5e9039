#include "shown_name.h"

#include <cstddef>

namespace vek::cli {
namespace {

void Add_Hex(std::string& out, unsigned char b) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
}

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 character of two or more bytes at text[i],
// C1 controls not counted as characters; 0 when there is none.
std::size_t Utf8_Length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        if (lead == 0xC2) low = 0xA0;  // U+0080-U+009F are controls
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > text.size() || at(1) < low || at(1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (!Continuation(at(k))) return 0;
    }
    return n;
}

}  // namespace

std::string Shown(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b >= 0x20 && b < 0x7F) {
            out.push_back(static_cast<char>(b));
            ++i;
        } else if (const std::size_t n = b >= 0x80 ? Utf8_Length(name, i) : 0; n > 0) {
            out.append(name.substr(i, n));
            i += n;
        } else {
            Add_Hex(out, b);
            ++i;
        }
    }
    return out;
}

std::size_t Columns_Of(std::string_view shown) {
    std::size_t n = 0;
    for (const char c : shown) n += Continuation(static_cast<unsigned char>(c)) ? 0 : 1;
    return n;
}

std::string Padded_To(std::string_view shown, std::size_t columns) {
    std::string out(shown);
    const std::size_t have = Columns_Of(shown);
    if (have < columns) out.append(columns - have, ' ');
    return out;
}

}  // namespace vek::cli
