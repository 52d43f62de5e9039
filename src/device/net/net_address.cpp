/*
 * Splits a port name into kind, host and port without resolving anything. The prefix picks the
 * kind, then an opening bracket selects the IPv6 form; otherwise the last colon separates host
 * from port. The host is copied only after its length and characters and the port have passed, so
 * the fixed buffer cannot overflow.
 */
#include "device/net/net_address.h"

#include <cstring>

#include "device/device.h"

namespace vek::dev {
namespace {

bool Is_Digit(char c) { return c >= '0' && c <= '9'; }
bool Is_Alnum(char c) { return Is_Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Is_Hex(char c) { return Is_Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "1".."65535", no sign, no leading zero.
bool Parse_Port(const char* p, unsigned* out) {
    // Refusing a leading zero also rules out port 0.
    if (*p == '\0' || *p == '0') return false;
    unsigned v = 0;
    for (; *p != '\0'; ++p) {
        if (!Is_Digit(*p)) return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so v is at most 65535 before the next step and cannot overflow,
        // however long the text.
        if (v > 65535) return false;
    }
    *out = v;
    return true;
}

// A DNS name or IPv4 address: labels of letters, digits and '-', split by
// dots. Nothing a resolver would take as something else (no '%', no '@').
bool Valid_Host(const char* h, std::size_t n) {
    // The length comes first: it guards h[0] and h[n - 1] and keeps the host within kHostMax,
    // leaving room for the terminator.
    if (n == 0 || n > kHostMax || h[0] == '.' || h[0] == '-' || h[n - 1] == '.') return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = h[i];
        if (!Is_Alnum(c) && c != '-' && c != '.') return false;
        if (c == '.' && h[i + 1] == '.') return false;
    }
    return true;
}

// Hex digits, colons and dots (an IPv4 tail); no zone index.
bool Valid_Ipv6(const char* h, std::size_t n) {
    // 45 characters is the longest text form of an IPv6 address, one with an IPv4 tail.
    if (n < 2 || n > 45) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!Is_Hex(h[i]) && h[i] != ':' && h[i] != '.') return false;
    }
    return std::memchr(h, ':', n) != nullptr;
}

}  // namespace

bool Parse_Net_Address(const char* name, NetAddress* out) {
    if (name == nullptr) return false;
    const char* rest = nullptr;
    if (std::strncmp(name, kRawNetPrefix, std::strlen(kRawNetPrefix)) == 0) {
        out->kind = NetKind::Raw;
        rest = name + std::strlen(kRawNetPrefix);
    } else if (std::strncmp(name, kRfc2217Prefix, std::strlen(kRfc2217Prefix)) == 0) {
        out->kind = NetKind::Rfc2217;
        rest = name + std::strlen(kRfc2217Prefix);
    } else {
        return false;
    }
    const char* host = rest;
    std::size_t host_len = 0;
    const char* colon = nullptr;
    if (*rest == '[') {
        const char* close = std::strchr(rest, ']');
        if (close == nullptr || close[1] != ':') return false;
        host = rest + 1;
        host_len = static_cast<std::size_t>(close - host);
        if (!Valid_Ipv6(host, host_len)) return false;
        colon = close + 1;
    } else {
        // With "a:b:80" the host becomes "a:b", which Valid_Host refuses for its colon, so an IPv6
        // address needs brackets.
        colon = std::strrchr(rest, ':');
        if (colon == nullptr) return false;
        host_len = static_cast<std::size_t>(colon - rest);
        if (!Valid_Host(host, host_len)) return false;
    }
    if (!Parse_Port(colon + 1, &out->port)) return false;
    std::memcpy(out->host, host, host_len);
    out->host[host_len] = '\0';
    return true;
}

}  // namespace vek::dev
