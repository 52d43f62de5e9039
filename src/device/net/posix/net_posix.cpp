// Network device server backend over POSIX sockets: a TCP connection made
// within the connect time-out, raw bytes or Telnet with the COM port option
// on it, and the read time-outs kept in user space like the serial port's.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

#include "device/clock.h"
#include "device/device.h"
#include "device/net/net_address.h"
#include "device/net/telnet.h"
#include "device/read_deadline.h"
#include "device/system_error.h"

namespace vek::dev {

// The connection behind a network port. Its own name, not dev::Device: the
// serial backend of the same build defines that one, and two different
// definitions of one class would break the program (the one-definition
// rule). The table's handle is this object, cast at the border.
struct NetDevice {
    int fd = -1;
    bool telnet = false;
    Timeouts timeouts{};
    telnet::Decoder decoder;
    // Bytes taken from the socket but not yet decoded and asked for.
    std::uint8_t ahead[1024];
    std::size_t ahead_pos = 0;
    std::size_t ahead_len = 0;
    std::vector<std::uint8_t> out;  // an escaped write or the commands of one step
};

namespace {

bool Fail(int err) {
    Keep_System_Error_Code(static_cast<unsigned long>(err));
    return false;
}

void Close_Fd(int fd) {
    while (::close(fd) != 0 && errno == EINTR) {
    }
}

// Waits for events on fd until the deadline: 1 ready, 0 time-out, -1 error.
int Wait_For(int fd, short events, std::int64_t deadline, short* revents) {
    for (;;) {
        struct pollfd p {fd, events, 0};
        struct timespec ts {};
        struct timespec* tsp = nullptr;
        if (deadline != kNoDeadline) {
            const std::int64_t left = deadline - Monotonic_Ns();
            if (left <= 0) return 0;
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
            tsp = &ts;
        }
        const int r = ::ppoll(&p, 1, tsp, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            Fail(errno);
            return -1;
        }
        if (revents != nullptr) *revents = p.revents;
        return r;
    }
}

// Sends all of n bytes; a peer that takes nothing for kWriteStuckMs is gone.
constexpr std::int64_t kWriteStuckMs = 5000;
bool Send_All(int fd, const std::uint8_t* buf, std::size_t n) {
    std::int64_t deadline = Monotonic_Ns() + kWriteStuckMs * kNsPerMs;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            deadline = Monotonic_Ns() + kWriteStuckMs * kNsPerMs;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short ev = 0;
            const int r = Wait_For(fd, POLLOUT, deadline, &ev);
            if (r == 0) return Fail(ETIMEDOUT);
            if (r < 0) return false;
            if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ev & POLLOUT) == 0) return Fail(ECONNRESET);
            continue;
        }
        return Fail(w < 0 ? errno : ECONNRESET);
    }
    return true;
}

// The negotiation answers the decoder has collected.
bool Send_Replies(NetDevice* d) {
    std::vector<std::uint8_t>& r = d->decoder.Replies();
    if (r.empty()) return true;
    const bool ok = Send_All(d->fd, r.data(), r.size());
    r.clear();
    return ok;
}

// A non-blocking connect to one address, finished within the deadline.
int Connect_One(const struct addrinfo* ai, std::int64_t deadline, int* err) {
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
    // A command frame is small and waits for its answer: send it at once.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A server that vanished without closing (power, cable) is found within
    // seconds, also by a read without time-out: probes after 5 s of quiet,
    // every 2 s, 3 unanswered end the connection; unacknowledged data for
    // 10 s does too.
    const int idle = 5, interval = 2, count = 3;
    const unsigned user_timeout_ms = 10000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    return fd;
}

bool Flush_Input(NetDevice* d);
void Close(NetDevice* d);

NetDevice* Open(const char* name, std::uint32_t connect_ms) {
    auto* address = new (std::nothrow) NetAddress;
    if (address == nullptr) {
        Fail(ENOMEM);
        return nullptr;
    }
    if (!Parse_Net_Address(name, address)) {
        delete address;
        Keep_System_Error("Not a network port name: socket://HOST:PORT or rfc2217://HOST:PORT, "
                          "plain TCP, no user name, port 1 to 65535");
        return nullptr;
    }
    const std::int64_t deadline = Monotonic_Ns() + static_cast<std::int64_t>(connect_ms) * kNsPerMs;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    char port[8];
    std::snprintf(port, sizeof port, "%u", address->port);
    struct addrinfo* list = nullptr;
    const int gai = ::getaddrinfo(address->host, port, &hints, &list);
    const bool telnet = address->kind == NetKind::Rfc2217;
    delete address;
    if (gai != 0) {
        Keep_System_Error(gai == EAI_SYSTEM ? "Host name lookup failed" : ::gai_strerror(gai));
        return nullptr;
    }
    int fd = -1;
    int err = EHOSTUNREACH;
    for (const struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = Connect_One(ai, deadline, &err);
    }
    ::freeaddrinfo(list);
    if (fd < 0) {
        Fail(err);
        return nullptr;
    }
    auto* d = new (std::nothrow) NetDevice;
    if (d == nullptr) {
        Fail(ENOMEM);
        Close_Fd(fd);
        return nullptr;
    }
    d->fd = fd;
    d->telnet = telnet;
    if (telnet) {
        d->decoder.Greeting(d->out);
        const bool sent = Send_All(fd, d->out.data(), d->out.size());
        d->out.clear();
        if (!sent) {
            Close_Fd(fd);
            delete d;
            return nullptr;
        }
    }
    // Input flushed, as a serial port's at open: nothing of an earlier
    // session is taken for an answer.
    if (!Flush_Input(d)) {
        Close(d);
        return nullptr;
    }
    return d;
}

// How long a close waits for the server to end its side.
constexpr std::int64_t kCloseWaitMs = 1000;

void Close(NetDevice* d) {
    if (d == nullptr) return;
    // Our end first, then the server's: a device server lets the serial
    // port go as it ends the connection, and a port opened again right
    // after (the settings test, then the open) would find it still busy
    // and be turned away. Bytes still arriving are dropped.
    if (::shutdown(d->fd, SHUT_WR) == 0) {
        const std::int64_t deadline = Monotonic_Ns() + kCloseWaitMs * kNsPerMs;
        std::uint8_t junk[256];
        while (Wait_For(d->fd, POLLIN, deadline, nullptr) > 0) {
            const ssize_t r = ::recv(d->fd, junk, sizeof junk, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    Close_Fd(d->fd);
    delete d;
}

ConfigureStep Configure(NetDevice* d, const LineSettings& s) {
    if (!d->telnet) {
        // A raw port has no line to set; the server's own settings apply.
        // Settings no serial line could have are refused all the same.
        const bool valid = s.baud != 0 && s.data_bits >= 5 && s.data_bits <= 8 && s.stop_bits <= 2 && s.parity <= 4;
        if (!valid) Fail(EINVAL);
        return valid ? ConfigureStep::Ok : ConfigureStep::ApplyFailed;
    }
    d->out.clear();
    if (!telnet::Append_Line_Settings(s, d->out)) {
        Fail(EINVAL);
        return ConfigureStep::ApplyFailed;
    }
    const bool ok = Send_Replies(d) && Send_All(d->fd, d->out.data(), d->out.size());
    d->out.clear();
    return ok ? ConfigureStep::Ok : ConfigureStep::ApplyFailed;
}

void Control_Lines(NetDevice* d, bool dtr, bool rts) {
    if (!d->telnet) return;  // a raw port has no control lines
    d->out.clear();
    telnet::Append_Control_Lines(dtr, rts, d->out);
    (void)Send_All(d->fd, d->out.data(), d->out.size());  // best effort, as on a serial port
    d->out.clear();
}

bool Get_Timeouts(NetDevice* d, Timeouts* t) {
    *t = d->timeouts;
    return true;
}

TimeoutsStep Set_Timeouts(NetDevice* d, const Timeouts& t) {
    d->timeouts = t;
    return TimeoutsStep::Ok;
}

// One receive into the look-ahead: 1 bytes arrived, 0 nothing waiting,
// -1 the connection is gone.
int Receive(NetDevice* d) {
    for (;;) {
        const ssize_t r = ::recv(d->fd, d->ahead, sizeof d->ahead, MSG_DONTWAIT);
        if (r > 0) {
            d->ahead_pos = 0;
            d->ahead_len = static_cast<std::size_t>(r);
            return 1;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        Fail(r == 0 ? ECONNRESET : errno);  // the server closed, or the network failed
        return -1;
    }
}

// Decodes look-ahead bytes into buf up to n; the Telnet commands among
// them are taken care of on the way.
void Take_Ahead(NetDevice* d, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    while (*got < n && d->ahead_pos < d->ahead_len) {
        const std::uint8_t b = d->ahead[d->ahead_pos++];
        if (!d->telnet) {
            buf[(*got)++] = b;
        } else if (d->decoder.Feed(b, buf + *got)) {
            ++*got;
        }
    }
}

bool Read(NetDevice* d, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    const std::int64_t start = Monotonic_Ns();
    const ReadDeadline rule(d->timeouts, n, start);
    std::int64_t last_arrival = start;
    while (*got < n) {
        const std::size_t before = *got;
        Take_Ahead(d, buf, n, got);
        if (*got > before) last_arrival = Monotonic_Ns();
        if (d->telnet && !Send_Replies(d)) return *got > 0;
        if (*got >= n) break;
        const int w = rule.At_Once() ? 1 : Wait_For(d->fd, POLLIN, rule.Wait_Until(*got, last_arrival), nullptr);
        if (w == 0) break;
        if (w < 0) return *got > 0;
        const int r = Receive(d);
        if (r < 0) return *got > 0;
        if (r == 0 && rule.At_Once()) {
            break;
        }
    }
    return true;
}

bool Write(NetDevice* d, const std::uint8_t* buf, std::size_t n) {
    if (!d->telnet) return Send_All(d->fd, buf, n);
    d->out.clear();
    telnet::Append_Escaped(buf, n, d->out);
    const bool ok = Send_Replies(d) && Send_All(d->fd, d->out.data(), d->out.size());
    d->out.clear();
    return ok;
}

constexpr int kFlushChunksMax = 64;

bool Flush_Input(NetDevice* d) {
    // Everything that has arrived goes, but Telnet commands among it still
    // count (a line state report, a negotiation to answer).
    // Bounded: a server that never stops sending cannot hold the open.
    std::uint8_t junk[64];
    for (int chunks = 0; chunks < kFlushChunksMax; ++chunks) {
        for (;;) {
            std::size_t got = 0;
            Take_Ahead(d, junk, sizeof junk, &got);
            if (got == 0) break;
        }
        const int r = Receive(d);
        if (r < 0) return false;
        if (r == 0) break;
    }
    if (!d->telnet) return true;
    // What the server holds from the line goes too (a serial port's flush
    // drops the driver's queue the same way).
    d->out.clear();
    telnet::Append_Com_Port(telnet::kPurgeData, &telnet::kPurgeReceived, 1, d->out);
    const bool ok = Send_Replies(d) && Send_All(d->fd, d->out.data(), d->out.size());
    d->out.clear();
    return ok;
}

bool Line_Errors(NetDevice* d, unsigned* errors) {
    *errors = 0;
    if (!d->telnet) return true;
    const std::uint8_t state = d->decoder.Take_Line_State();
    if (state & telnet::kLineParity) *errors |= ERR_RX_PARITY;
    if (state & telnet::kLineFraming) *errors |= ERR_FRAMING;
    if (state & telnet::kLineOverrun) *errors |= ERR_OVERRUN;
    return true;
}

void Delay(NetDevice*, std::uint32_t ms) { Sleep_Until(Monotonic_Ns() + static_cast<std::int64_t>(ms) * kNsPerMs); }

bool Carries_Parity(NetDevice* d) { return d->telnet; }

NetDevice* Of(Device* d) { return reinterpret_cast<NetDevice*>(d); }

const DeviceOps kNetOps = {
    "net",
    [](const char* name, std::uint32_t connect_ms) { return reinterpret_cast<Device*>(Open(name, connect_ms)); },
    [](Device* d) { Close(Of(d)); },
    [](Device* d, const LineSettings& s) { return Configure(Of(d), s); },
    [](Device* d, bool dtr, bool rts) { Control_Lines(Of(d), dtr, rts); },
    [](Device* d, Timeouts* t) { return Get_Timeouts(Of(d), t); },
    [](Device* d, const Timeouts& t) { return Set_Timeouts(Of(d), t); },
    [](Device* d, std::uint8_t* buf, std::size_t n, std::size_t* got) { return Read(Of(d), buf, n, got); },
    [](Device* d, const std::uint8_t* buf, std::size_t n) { return Write(Of(d), buf, n); },
    [](Device* d) { return Flush_Input(Of(d)); },
    [](Device* d, unsigned* errors) { return Line_Errors(Of(d), errors); },
    [](Device* d, std::uint32_t ms) { Delay(Of(d), ms); },
    [](Device* d) { return Carries_Parity(Of(d)); },
};

}  // namespace

const DeviceOps& Net_Ops() { return kNetOps; }

}  // namespace vek::dev
