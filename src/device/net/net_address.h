// The port names of a network device server: "socket://HOST:PORT" and
// "rfc2217://HOST:PORT". Pure, so every form is tested on any build machine.
#pragma once
#include <cstddef>

namespace vek::dev {

enum class NetKind { Raw, Rfc2217 };

// Longest host name kept (a DNS name has at most 253 characters).
inline constexpr std::size_t kHostMax = 253;

struct NetAddress {
    NetKind kind = NetKind::Raw;
    char host[kHostMax + 1] = {};  // a name, an IPv4 address, or an IPv6 one without its brackets
    unsigned port = 0;             // 1..65535
};

// Plain TCP to a numeric or named host, nothing else: no user or password
// ("user@host"), no path, no query, a port of 1 to 65535 in decimal. False
// for any other name; *out is then unspecified.
bool Parse_Net_Address(const char* name, NetAddress* out);

}  // namespace vek::dev
