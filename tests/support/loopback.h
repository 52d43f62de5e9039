// Loopback TCP sockets for the network tests.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace vek::test
