/*
 * Converts records between raw bytes and two text forms, a JSON array and a PostgreSQL array
 * literal. Both rest on one mapping, from a byte to the code point of the same number: the writers
 * widen bytes to UTF-8, while the parsers first undo the quoting and then narrow the text with
 * Latin1_Bytes, which refuses characters that no byte can stand for. The functions keep no state
 * between calls. A parser that returns false may leave the fields read so far in its output.
 */
#include "field_text.h"

#include <cstdint>
#include <cstdio>

namespace vek::store {

std::string Latin1_Text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// On false, *bytes keeps what was decoded before the bad character, so the result must be checked
// before the bytes are used.
bool Latin1_Bytes(std::string_view text, std::string* bytes) {
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            bytes->push_back(static_cast<char>(b));
            continue;
        }
        // Only the two-byte forms of U+0080..U+00FF.
        if ((b != 0xC2 && b != 0xC3) || i + 1 >= text.size()) return false;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return false;
        // Joins the two halves again: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9.
        bytes->push_back(static_cast<char>(((b & 0x03) << 6) | (next & 0x3F)));
        ++i;
    }
    return true;
}

std::string Json_Fields(const Record& fields) {
    std::string out = "[";
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f > 0) out.push_back(',');
        out.push_back('"');
        for (const char c : fields[f]) {
            const auto b = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (b < 0x20 || b == 0x7F) {
                // b is at most 0x7F here, so the escape is six characters and its ending zero
                // fits.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", b);
                out += esc;
            } else if (b < 0x80) {
                out.push_back(c);
            } else {
                out.push_back(static_cast<char>(0xC0 | (b >> 6)));
                out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            }
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

namespace {

void Skip_Space(std::string_view s, std::size_t* i) {
    while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\n' || s[*i] == '\r')) ++*i;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Json_String(std::string_view s, std::size_t* i, std::string* bytes) {
    if (*i >= s.size() || s[*i] != '"') return false;
    ++*i;
    std::string text;
    while (*i < s.size() && s[*i] != '"') {
        char c = s[(*i)++];
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (*i >= s.size()) return false;
        c = s[(*i)++];
        switch (c) {
            case '"': case '\\': case '/': text.push_back(c); break;
            case 'b': text.push_back('\b'); break;
            case 'f': text.push_back('\f'); break;
            case 'n': text.push_back('\n'); break;
            case 'r': text.push_back('\r'); break;
            case 't': text.push_back('\t'); break;
            case 'u': {
                if (*i + 4 > s.size()) return false;
                int v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = Hex(s[*i + static_cast<std::size_t>(k)]);
                    if (h < 0) return false;
                    v = v * 16 + h;
                }
                *i += 4;
                if (v > 0xFF) return false;
                text += Latin1_Text(std::string(1, static_cast<char>(v)));
                break;
            }
            default: return false;
        }
    }
    // The loop also ends when the input runs out; then the closing quote is absent.
    if (*i >= s.size()) return false;
    ++*i;
    return Latin1_Bytes(text, bytes);
}

}  // namespace

bool Parse_Json_Fields(std::string_view s, Record* fields) {
    fields->clear();
    std::size_t i = 0;
    Skip_Space(s, &i);
    if (i >= s.size() || s[i] != '[') return false;
    ++i;
    Skip_Space(s, &i);
    if (i < s.size() && s[i] == ']') {
        ++i;
    } else {
        for (;;) {
            Skip_Space(s, &i);
            std::string field;
            if (!Json_String(s, &i, &field)) return false;
            fields->push_back(std::move(field));
            Skip_Space(s, &i);
            // After a comma the loop demands another string, so ["a",] is refused.
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == ']') {
                ++i;
                break;
            }
            return false;
        }
    }
    Skip_Space(s, &i);
    return i == s.size();
}

// Quotes every field, because an empty field, the word NULL or a field with a comma or brace would
// be read differently without quotes. Escaping byte by byte works because no byte of a multi-byte
// UTF-8 character is below 0x80.
std::string Pg_Array_Literal(const Record& fields) {
    std::string out = "{";
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f > 0) out.push_back(',');
        out.push_back('"');
        for (const char c : Latin1_Text(fields[f])) {
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
        out.push_back('"');
    }
    out.push_back('}');
    return out;
}

bool Parse_Pg_Array(std::string_view s, Record* fields) {
    fields->clear();
    if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
    std::size_t i = 1;
    const std::size_t end = s.size() - 1;
    if (i == end) return true;
    for (;;) {
        std::string text;
        if (i < end && s[i] == '"') {
            ++i;
            while (i < end && s[i] != '"') {
                // The byte after a backslash is taken as it is, even a quote; the next test keeps
                // the array's closing brace from being taken that way.
                if (s[i] == '\\') ++i;
                if (i >= end) return false;
                text.push_back(s[i++]);
            }
            if (i >= end) return false;
            ++i;
        } else {
            while (i < end && s[i] != ',') text.push_back(s[i++]);
            // Only the unquoted word is an SQL NULL, which a Record cannot express; a quoted
            // "NULL" is an ordinary field.
            if (text == "NULL") return false;
        }
        std::string bytes;
        if (!Latin1_Bytes(text, &bytes)) return false;
        fields->push_back(std::move(bytes));
        if (i == end) return true;
        if (s[i] != ',') return false;
        ++i;
    }
}

}  // namespace vek::store
