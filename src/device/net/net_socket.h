// The socket operations the network backend needs, one implementation per
// platform (posix/: BSD sockets, win32/: Winsock). Every failing call keeps
// the system's reason (dev::Keep_System_Error). Deadlines are on the
// monotonic clock (dev::Monotonic_Ns); kNoDeadline waits without limit.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek::dev::net {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A TCP connection to host (name or address) and port, made by the
// deadline; Nagle off (a frame waits for its answer), keep-alive probes on
// so that a server that vanished without closing is found in seconds.
// kNoSocket on failure.
SocketHandle Connect(const char* host, unsigned port, std::int64_t deadline_ns);

// 1 something to read (or the connection ended: Receive tells), 0 the
// deadline passed, -1 failed.
int Wait_Readable(SocketHandle s, std::int64_t deadline_ns);

// Takes what has arrived, without waiting: 1 bytes (*got > 0), 0 nothing
// there, -1 the connection is gone (closed by the server or failed).
int Receive(SocketHandle s, std::uint8_t* buf, std::size_t n, std::size_t* got);

// Sends all n bytes; false when the connection is gone or the server took
// nothing for stuck_ms.
bool Send_All(SocketHandle s, const std::uint8_t* buf, std::size_t n, std::uint32_t stuck_ms);

// Ends our side, waits up to wait_ms for the server to end its (dropping
// what still arrives), then closes.
void Close(SocketHandle s, std::uint32_t wait_ms);

}  // namespace vek::dev::net
