/*
 * Builds and recognises the names that stand beside an output file, within a limit of name_max
 * bytes. Creating and recognising a temporary both go through Temporary_Prefix, so a later run
 * finds the leftovers of an earlier one as long as name and limit are the same. Partial names are
 * cut instead of hashed, which keeps them readable. The functions work on strings alone and touch
 * no file.
 */
#include "output_file_names.h"

#include <cstdint>
#include <string>

namespace vek::cli {
namespace {

constexpr char kMark[] = ".vek-";
constexpr std::size_t kRandomLength = 6;
// The digits of the largest process id, '-' and the random part.
constexpr std::size_t kTailMax = 10 + 1 + kRandomLength;

// The result has to be the same in each run and build, which std::hash does not promise.
std::string Name_Hash(const std::string& name) {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char c : name) {
        // Without the cast, a byte above 127 could be sign-extended and change the upper bits as
        // well.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
    return out;
}

bool Is_Alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string Temporary_Prefix(const std::string& name, std::size_t name_max) {
    std::string prefix = "." + name + kMark;
    // The tail takes up to 17 bytes and the prefix 6 more than the name, so at a limit of 255 a
    // name of 232 bytes still fits and one of 233 is hashed.
    if (prefix.size() + kTailMax <= name_max) return prefix;
    return kMark + Name_Hash(name) + "-";
}

std::string Temporary_Name(const std::string& name, unsigned long pid, const std::string& random,
                           std::size_t name_max) {
    return Temporary_Prefix(name, name_max) + std::to_string(pid) + "-" + random;
}

bool Is_Temporary_Of(const std::string& entry, const std::string& name, std::size_t name_max, unsigned long* pid) {
    const std::string prefix = Temporary_Prefix(name, name_max);
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string tail = entry.substr(prefix.size());
    const auto dash = tail.find('-');
    // For 1234-a1B2c3 dash is 4 and the size 4 + 1 + 6 = 11. The exact length rules out names with
    // anything after the random part.
    if (dash == 0 || dash == std::string::npos || dash > 10 || tail.size() != dash + 1 + kRandomLength) return false;
    unsigned long value = 0;
    for (std::size_t i = 0; i < dash; ++i) {
        if (tail[i] < '0' || tail[i] > '9') return false;
        value = value * 10 + static_cast<unsigned long>(tail[i] - '0');
    }
    for (std::size_t i = dash + 1; i < tail.size(); ++i) {
        if (!Is_Alnum(tail[i])) return false;
    }
    *pid = value;
    return true;
}

std::string Partial_Name(const std::string& name, std::size_t name_max) {
    static const std::string kEnd = ".partial";
    // The second test keeps the subtraction below from wrapping around.
    if (name.size() + kEnd.size() <= name_max || name_max <= kEnd.size()) return name + kEnd;
    // At a limit of 255 keep starts at 247, the first byte dropped. If that is the second byte of
    // a two-byte character, keep becomes 246 and the whole character goes.
    std::size_t keep = name_max - kEnd.size();
    // Never half a character: back off over UTF-8 continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + kEnd;
}

std::string Numbered_Partial_Name(const std::string& name, unsigned n, std::size_t name_max) {
    const std::string number = '.' + std::to_string(n);
    if (name_max <= number.size()) return Partial_Name(name, name_max) + number;
    // The number's bytes are reserved first: for .12 the rest is cut to 252, and the number itself
    // stays whole.
    return Partial_Name(name, name_max - number.size()) + number;
}

}  // namespace vek::cli
