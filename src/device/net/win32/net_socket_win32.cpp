// Winsock for the network backend. Every connection holds a reference on
// the Winsock library (WSAStartup / WSACleanup count), so nothing is kept
// between calls.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstdio>

#include "device/clock.h"
#include "device/net/net_socket.h"
#include "device/read_deadline.h"
#include "device/system_error.h"

namespace vek::dev::net {
namespace {

// Keeps the code as the reason and returns false, for the caller's return. The code is passed in,
// since WSAStartup and getaddrinfo return theirs directly.
bool Fail(int err) {
    Keep_System_Error_Code(static_cast<unsigned long>(err));
    return false;
}

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Milliseconds to the deadline for WSAPoll: -1 without one, 0 once passed.
int Poll_Ms(std::int64_t deadline) {
    if (deadline == kNoDeadline) return -1;
    const std::int64_t left = deadline - Monotonic_Ns();
    if (left <= 0) return 0;
    // Rounded up, so the poll does not end short of the deadline: 1.5 ms left gives 2, and 1 ns
    // gives 1 rather than a poll that does not wait.
    const std::int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
    // A longer wait is cut to what an int holds; Wait_For then polls again for the rest.
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Waits for events until the deadline: 1 ready, 0 time-out, -1 error.
int Wait_For(SOCKET s, short events, std::int64_t deadline, short* revents) {
    for (;;) {
        WSAPOLLFD p{};
        p.fd = s;
        p.events = events;
        const int ms = Poll_Ms(deadline);
        const int r = ::WSAPoll(&p, 1, ms);
        if (r < 0) {
            Fail(::WSAGetLastError());
            return -1;
        }
        if (r == 0) {
            if (ms != 0 && Monotonic_Ns() < deadline) continue;  // woke early
            return 0;
        }
        if (revents != nullptr) *revents = p.revents;
        return 1;
    }
}

// Tries one address. On failure the socket is closed and *err holds the reason; on success *err is
// left alone.
SOCKET Connect_One(const ADDRINFOA* ai, std::int64_t deadline, int* err) {
    const SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        *err = ::WSAGetLastError();
        return INVALID_SOCKET;
    }
    // Set before connect, so that the deadline bounds the attempt. The socket stays non-blocking
    // afterwards: Receive and Send_All rely on WSAEWOULDBLOCK instead of waiting inside a call.
    u_long non_blocking = 1;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        *err = ::WSAGetLastError();
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        // Read before closesocket, which may replace the thread's last error.
        const int e = ::WSAGetLastError();
        if (e != WSAEWOULDBLOCK) {
            *err = e;
            ::closesocket(s);
            return INVALID_SOCKET;
        }
        short ev = 0;
        const int w = Wait_For(s, POLLOUT, deadline, &ev);
        int so_error = 0;
        int len = sizeof so_error;
        // The poll tells only that the attempt has ended; SO_ERROR tells how, 0 meaning connected.
        if (w > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
            so_error = ::WSAGetLastError();
        }
        // Success needs all three: an event in time, no socket error, and POLLOUT.
        if (w <= 0 || so_error != 0 || (ev & POLLOUT) == 0) {
            *err = w == 0 ? WSAETIMEDOUT : so_error != 0 ? so_error : WSAECONNREFUSED;
            ::closesocket(s);
            return INVALID_SOCKET;
        }
    }
    // Small writes go out at once instead of being held back to be merged. The results of this and
    // the keep-alive call are ignored: the connection works without them.
    const BOOL one = TRUE;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // Probes after 5 s of quiet, every 2 s.
    tcp_keepalive keepalive{};
    keepalive.onoff = 1;
    keepalive.keepalivetime = 5000;
    keepalive.keepaliveinterval = 2000;
    DWORD returned = 0;
    (void)::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
    return s;
}

}  // namespace

// On success the Winsock reference taken here stays with the socket until Close gives it back; a
// failure after WSAStartup releases it before returning.
SocketHandle Connect(const char* host, unsigned port, std::int64_t deadline_ns) {
    WSADATA data;
    const int started = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (started != 0) {
        Fail(started);
        return kNoSocket;
    }
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service is a port number, so no service name is looked up; AI_ADDRCONFIG leaves out
    // address families this machine has no address for.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    ADDRINFOA* list = nullptr;
    const int gai = ::getaddrinfo(host, service, &hints, &list);
    if (gai != 0) {
        Fail(gai);
        ::WSACleanup();
        return kNoSocket;
    }
    SOCKET s = INVALID_SOCKET;
    // Stands only if the list is empty; otherwise the last address tried leaves its own error
    // here.
    int err = WSAEHOSTUNREACH;
    for (const ADDRINFOA* ai = list; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
        // The deadline is absolute, so all addresses share one time limit rather than getting a
        // full one each.
        s = Connect_One(ai, deadline_ns, &err);
    }
    ::freeaddrinfo(list);
    if (s == INVALID_SOCKET) {
        Fail(err);
        ::WSACleanup();
        return kNoSocket;
    }
    return static_cast<SocketHandle>(s);
}

// Also 1 when the peer has hung up or the socket failed, because the events are not looked at; the
// Receive that follows finds out which.
int Wait_Readable(SocketHandle s, std::int64_t deadline_ns) { return Wait_For(Sock(s), POLLIN, deadline_ns, nullptr); }

// 1 with *got bytes, 0 when nothing is waiting, -1 when the connection is over.
int Receive(SocketHandle s, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    const int want = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    const int r = ::recv(Sock(s), reinterpret_cast<char*>(buf), want, 0);
    if (r > 0) {
        *got = static_cast<std::size_t>(r);
        return 1;
    }
    if (r < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    // recv gives 0 when the peer closed in good order; no error code is set then, so a reset is
    // reported.
    Fail(r == 0 ? WSAECONNRESET : ::WSAGetLastError());
    return -1;
}

// stuck_ms limits the time without progress, not the whole send: with 1000, a transfer may take a
// minute as long as some bytes are accepted within each second.
bool Send_All(SocketHandle s, const std::uint8_t* buf, std::size_t n, std::uint32_t stuck_ms) {
    const std::int64_t stuck = static_cast<std::int64_t>(stuck_ms) * kNsPerMs;
    std::int64_t deadline = Monotonic_Ns() + stuck;
    std::size_t done = 0;
    while (done < n) {
        const std::size_t left = n - done;
        const int chunk = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        const int w = ::send(Sock(s), reinterpret_cast<const char*>(buf + done), chunk, 0);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            deadline = Monotonic_Ns() + stuck;
            continue;
        }
        const int e = ::WSAGetLastError();
        if (w < 0 && e == WSAEWOULDBLOCK) {
            short ev = 0;
            const int r = Wait_For(Sock(s), POLLOUT, deadline, &ev);
            if (r == 0) return Fail(WSAETIMEDOUT);
            if (r < 0) return false;
            // With POLLOUT also set, the next send is left to report the error itself.
            if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ev & POLLOUT) == 0) return Fail(WSAECONNRESET);
            continue;
        }
        return Fail(w < 0 ? e : WSAECONNRESET);
    }
    return true;
}

// With wait_ms 0 the socket is closed at once. Otherwise our side ends first and input is dropped
// until the peer closes too or time runs out, since closing with unread input can reset the
// connection and lose bytes just sent.
void Close(SocketHandle s, std::uint32_t wait_ms) {
    const SOCKET sock = Sock(s);
    if (wait_ms > 0 && ::shutdown(sock, SD_SEND) == 0) {
        const std::int64_t deadline = Monotonic_Ns() + static_cast<std::int64_t>(wait_ms) * kNsPerMs;
        char junk[256];
        while (Wait_For(sock, POLLIN, deadline, nullptr) > 0) {
            const int r = ::recv(sock, junk, sizeof junk, 0);
            if (r == 0 || (r < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) break;
        }
    }
    ::closesocket(sock);
    ::WSACleanup();
}

}  // namespace vek::dev::net
