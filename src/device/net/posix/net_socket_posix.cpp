// BSD sockets for the network backend.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "device/clock.h"
#include "device/net/net_socket.h"
#include "device/posix/poll_until.h"
#include "device/read_deadline.h"
#include "device/system_error.h"

namespace vek::dev::net {
namespace {

// Returns false so that a bool function can keep the reason and give up in one statement, as in
// return Fail(ETIMEDOUT).
bool Fail(int err) {
    Keep_System_Error_Code(static_cast<unsigned long>(err));
    return false;
}

int Fd(SocketHandle s) { return static_cast<int>(s); }

void Close_Fd(int fd) {
    while (::close(fd) != 0 && errno == EINTR) {
    }
}

// Waits for events on fd until the deadline: 1 ready, 0 time-out, -1 error
// (its reason kept).
int Wait_For(int fd, short events, std::int64_t deadline, short* revents) {
    const int r = Poll_Until(fd, events, deadline, revents);
    if (r < 0) Fail(errno);
    return r;
}

// A non-blocking connect to one address, finished within the deadline.
int Connect_One(const struct addrinfo* ai, std::int64_t deadline, int* err) {
    // The socket stays non-blocking after the connect: that is why Send_All sees EAGAIN on a full
    // send buffer and can wait there with a limit.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
        short ev = 0;
        const int w = Wait_For(fd, POLLOUT, deadline, &ev);
        if (w <= 0) {
            *err = w == 0 ? ETIMEDOUT : errno;
            Close_Fd(fd);
            return -1;
        }
        // Writable only means that the attempt has ended, well or badly. SO_ERROR holds the
        // result; without this check a refused connection would pass as an open one.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (so_error != 0) {
            *err = so_error;
            Close_Fd(fd);
            return -1;
        }
        r = 0;
    }
    if (r != 0) {
        *err = errno;
        Close_Fd(fd);
        return -1;
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Probes after 5 s of quiet, every 2 s, 3 unanswered end the
    // connection; unacknowledged data for 10 s does too.
    const int idle = 5, interval = 2, count = 3;
    const unsigned user_timeout_ms = 10000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    return fd;
}

}  // namespace

SocketHandle Connect(const char* host, unsigned port, std::int64_t deadline_ns) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    struct addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(host, service, &hints, &list);
    if (gai != 0) {
        // With EAI_SYSTEM the reason is in errno; the other codes are getaddrinfo's own numbers,
        // not errno values, so their text is kept instead.
        if (gai == EAI_SYSTEM) {
            Fail(errno);
        } else {
            Keep_System_Error(::gai_strerror(gai));
        }
        return kNoSocket;
    }
    int fd = -1;
    // Overwritten by a failing Connect_One, so after the loop it holds the last address's error.
    // The addresses share one deadline: a slow one uses up the time of the next.
    int err = EHOSTUNREACH;
    for (const struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = Connect_One(ai, deadline_ns, &err);
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        Fail(err);
        return kNoSocket;
    }
    return fd;
}

int Wait_Readable(SocketHandle s, std::int64_t deadline_ns) { return Wait_For(Fd(s), POLLIN, deadline_ns, nullptr); }

int Receive(SocketHandle s, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    for (;;) {
        const ssize_t r = ::recv(Fd(s), buf, n, MSG_DONTWAIT);
        if (r > 0) {
            *got = static_cast<std::size_t>(r);
            return 1;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        Fail(r == 0 ? ECONNRESET : errno);  // the server closed, or the network failed
        return -1;
    }
}

bool Send_All(SocketHandle s, const std::uint8_t* buf, std::size_t n, std::uint32_t stuck_ms) {
    const int fd = Fd(s);
    const std::int64_t stuck = static_cast<std::int64_t>(stuck_ms) * kNsPerMs;
    // The limit is on silence, not on the whole transfer: it starts again with each accepted
    // piece. With stuck_ms 5000, a send that moves something every 4 s goes on, and one that moves
    // nothing for 5 s fails with ETIMEDOUT.
    std::int64_t deadline = Monotonic_Ns() + stuck;
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process.
        const ssize_t w = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            deadline = Monotonic_Ns() + stuck;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short ev = 0;
            const int r = Wait_For(fd, POLLOUT, deadline, &ev);
            if (r == 0) return Fail(ETIMEDOUT);
            if (r < 0) return false;
            // An error event without POLLOUT ends it here; with POLLOUT also set, the next send
            // brings the exact errno.
            if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ev & POLLOUT) == 0) return Fail(ECONNRESET);
            continue;
        }
        return Fail(w < 0 ? errno : ECONNRESET);
    }
    return true;
}

void Close(SocketHandle s, std::uint32_t wait_ms) {
    const int fd = Fd(s);
    // SHUT_WR ends only the sending side, so the server's last bytes can still be read. With
    // wait_ms 0, or when shutdown fails, the descriptor is closed at once.
    if (wait_ms > 0 && ::shutdown(fd, SHUT_WR) == 0) {
        const std::int64_t deadline = Monotonic_Ns() + static_cast<std::int64_t>(wait_ms) * kNsPerMs;
        std::uint8_t junk[256];
        // The deadline is fixed before the loop, so a server that keeps sending cannot extend it.
        // A recv of 0 is the server's end; EINTR and EAGAIN just wait again.
        while (Wait_For(fd, POLLIN, deadline, nullptr) > 0) {
            const ssize_t r = ::recv(fd, junk, sizeof junk, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    Close_Fd(fd);
}

}  // namespace vek::dev::net
