// Loopback TCP sockets for the network tests.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vek::test {

// A socket bound to 127.0.0.1 on a port the system picks, that address in
// *address; -1 when it cannot be made.
inline int Bound_Loopback_Socket(sockaddr_in* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same, listening with the given queue length.
inline int Loopback_Listener(int backlog, sockaddr_in* address) {
    const int fd = Bound_Loopback_Socket(address);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback port nobody listens on right now.
inline unsigned Free_Loopback_Port() {
    sockaddr_in a{};
    const int fd = Bound_Loopback_Socket(&a);
    if (fd < 0) return 0;
    ::close(fd);
    return ntohs(a.sin_port);
}

// A client connected to 127.0.0.1:port; -1 when the connect fails.
inline int Connect_Loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The next byte from a peer within wait_ms; -1 when it closed, -2 on no answer.
inline int Next_Loopback_Byte(int fd, int wait_ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return -2;
    unsigned char b = 0;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    return n == 1 ? b : -1;
}

// One byte sent and the answer's first byte; -3 when the send fails.
inline int Ask_Loopback(int fd, unsigned char b) {
    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return -3;
    return Next_Loopback_Byte(fd);
}

// Every byte a peer sends until it closes (or falls silent for wait_ms).
inline std::string Loopback_Until_Close(int fd, int wait_ms = 10000) {
    std::string got;
    for (int b = Next_Loopback_Byte(fd, wait_ms); b >= 0; b = Next_Loopback_Byte(fd, wait_ms)) {
        got.push_back(static_cast<char>(b));
    }
    return got;
}

}  // namespace vek::test
