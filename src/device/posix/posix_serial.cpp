// POSIX serial backend (Linux): termios2 for any baud rate and mark/space
// parity, PARMRK for received parity errors, and read time-outs kept in user
// space against CLOCK_MONOTONIC with the COMMTIMEOUTS rules.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "device/device.h"
#include "device/posix/parmrk_decoder.h"
#include "device/posix/posix_clock.h"

namespace vek::dev {

struct Device {
    int fd = -1;
    Timeouts timeouts{};
    ParmrkDecoder decoder;
    std::uint32_t baud = 9600;
    unsigned char_bits = 10;
    // Raw bytes taken from the driver but not yet asked for: one read takes
    // what is waiting (a whole block, usually), and the next requests are
    // served from here without a system call. Decoded only when consumed,
    // so a parity error is seen by the read that gets its byte.
    std::uint8_t ahead[512];
    std::size_t ahead_pos = 0;
    std::size_t ahead_len = 0;
};

namespace {

// "COMn" (n = 1..256) names /dev/ttyS<n-1>, so programs written for Windows
// port names work unchanged.
std::string Map_Port_Name(const char* name) {
    if (std::strncmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9') {
        char* end = nullptr;
        const long n = std::strtol(name + 3, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return name;
}

Device* Open(const char* path) {
    const std::string dev_path = Map_Port_Name(path);
    const int fd = ::open(dev_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // flock holds against every other opener, root included; TIOCEXCL (taken
    // with the settings) does not stop root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* d = new (std::nothrow) Device;
    if (d == nullptr) {
        ::close(fd);
        return nullptr;
    }
    d->fd = fd;
    return d;
}

void Close(Device* d) {
    if (d == nullptr) return;
    ::close(d->fd);
    delete d;
}

bool Get_State(Device* d, LineSettings* out) {
    if (::ioctl(d->fd, TIOCEXCL) != 0) return false;
    if (::ioctl(d->fd, TCFLSH, TCIFLUSH) != 0) return false;
    d->ahead_pos = d->ahead_len = 0;
    d->decoder = ParmrkDecoder{};
    struct termios2 tio {};
    if (::ioctl(d->fd, TCGETS2, &tio) != 0) return false;
    out->baud = tio.c_ospeed;
    switch (tio.c_cflag & CSIZE) {
        case CS5: out->data_bits = 5; break;
        case CS6: out->data_bits = 6; break;
        case CS7: out->data_bits = 7; break;
        default: out->data_bits = 8; break;
    }
    out->stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 0;
    out->parity = 0;
    if (tio.c_cflag & PARENB) {
        if (tio.c_cflag & CMSPAR) {
            out->parity = (tio.c_cflag & PARODD) ? 3 : 4;
        } else {
            out->parity = (tio.c_cflag & PARODD) ? 1 : 2;
        }
    }
    return true;
}

bool Set_State(Device* d, const LineSettings& s) {
    struct termios2 tio {};
    if (::ioctl(d->fd, TCGETS2, &tio) != 0) return false;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL |
                                          IXON | IXOFF | IXANY | IMAXBEL | IUCLC | INPCK);
    // Parity errors arrive marked (0xFF 0x00 byte) instead of being dropped.
    tio.c_iflag |= PARMRK;
    if (s.parity_check && s.parity != 0) tio.c_iflag |= INPCK;
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

    tcflag_t c = tio.c_cflag;
    c &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CBAUD |
                                (CBAUD << IBSHIFT));
    switch (s.data_bits) {
        case 5: c |= CS5; break;
        case 6: c |= CS6; break;
        case 7: c |= CS7; break;
        case 8: c |= CS8; break;
        default: return false;
    }
    if (s.stop_bits == 1 || s.stop_bits == 2) {
        c |= CSTOPB;  // one and a half is two on this platform
    } else if (s.stop_bits != 0) {
        return false;
    }
    switch (s.parity) {
        case 0: break;
        case 1: c |= PARENB | PARODD; break;
        case 2: c |= PARENB; break;
        case 3: c |= PARENB | CMSPAR | PARODD; break;
        case 4: c |= PARENB | CMSPAR; break;
        default: return false;
    }
    if (s.baud == 0) return false;
    c |= CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    tio.c_cflag = c;
    tio.c_ispeed = s.baud;
    tio.c_ospeed = s.baud;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(d->fd, TCSETS2, &tio) != 0) return false;
    d->baud = s.baud;
    d->char_bits = 1u + s.data_bits + (s.parity != 0 ? 1u : 0u) + (s.stop_bits != 0 ? 2u : 1u);
    return true;
}

void Raise_Line(Device* d, int bit) {
    int bits = bit;
    (void)::ioctl(d->fd, TIOCMBIS, &bits);  // best effort: a pty has no modem lines
}
void Raise_Dtr(Device* d) { Raise_Line(d, TIOCM_DTR); }
void Raise_Rts(Device* d) { Raise_Line(d, TIOCM_RTS); }

bool Get_Caps(Device*, unsigned* caps) {
    *caps = CAP_INTERVAL_TIMEOUTS | CAP_TOTAL_TIMEOUTS;
    return true;
}
bool Get_Timeouts(Device* d, Timeouts* t) {
    *t = d->timeouts;
    return true;
}
bool Set_Timeouts(Device* d, const Timeouts& t) {
    d->timeouts = t;
    return true;
}

constexpr std::int64_t kNoDeadline = -1;

std::int64_t Ms(std::uint64_t ms) { return static_cast<std::int64_t>(ms) * 1000000; }

// Waits for input until the deadline (kNoDeadline: forever). Returns 1 when
// readable, 0 on time-out, -1 when the device is gone.
int Wait_Readable(int fd, std::int64_t deadline) {
    for (;;) {
        struct pollfd p {fd, POLLIN, 0};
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
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) return 0;
        if (p.revents & POLLIN) return 1;
        return -1;  // POLLHUP / POLLERR / POLLNVAL without data
    }
}

bool Read(Device* d, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    const Timeouts& t = d->timeouts;
    const bool at_once = t.interval == 0xFFFFFFFFu && t.total_multiplier == 0 && t.total_constant == 0;
    const bool has_total = t.total_multiplier != 0 || t.total_constant != 0;
    const bool has_interval = t.interval != 0 && !at_once;
    const std::int64_t start = Monotonic_Ns();
    const std::int64_t total_deadline =
        has_total ? start + Ms(static_cast<std::uint64_t>(t.total_multiplier) * n + t.total_constant) : kNoDeadline;

    while (*got < n) {
        // Bytes already taken from the driver first, one decoded byte at a
        // time, so the caller's n bytes are never exceeded.
        while (*got < n && (d->decoder.Has_Pending() || d->ahead_pos < d->ahead_len)) {
            if (d->decoder.Has_Pending()) {
                buf[(*got)++] = d->decoder.Take_Pending();
            } else if (d->decoder.Feed(d->ahead[d->ahead_pos++], buf + *got)) {
                ++*got;
            }
        }
        if (*got >= n) break;
        std::int64_t deadline = total_deadline;
        if (at_once) {
            deadline = start;  // one look at what is already there
        } else if (has_interval && *got > 0) {
            const std::int64_t gap = Monotonic_Ns() + Ms(t.interval);
            if (deadline == kNoDeadline || gap < deadline) deadline = gap;
        }
        const int w = at_once ? 1 : Wait_Readable(d->fd, deadline);
        if (w == 0) break;
        if (w < 0) return *got > 0;
        const ssize_t r = ::read(d->fd, d->ahead, sizeof d->ahead);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (at_once) break;
                continue;
            }
            return *got > 0;  // EIO: the device is gone
        }
        if (r == 0) return *got > 0;
        d->ahead_pos = 0;
        d->ahead_len = static_cast<std::size_t>(r);
    }
    return true;
}

bool Write(Device* d, const std::uint8_t* buf, std::size_t n) {
    // Writes have no time-out of their own; this bound only keeps a stuck
    // line from hanging the caller: twice the line time plus a second.
    const std::uint64_t line_us = static_cast<std::uint64_t>(n) * d->char_bits * 1000000 / (d->baud ? d->baud : 1);
    const std::int64_t deadline = Monotonic_Ns() + Ms(1000) + static_cast<std::int64_t>(2 * line_us * 1000);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(d->fd, buf + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const std::int64_t left = deadline - Monotonic_Ns();
            if (left <= 0) return false;
            struct pollfd p {d->fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left / 1000000) + 1);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool Clear_Errors(Device* d, unsigned* errors) {
    *errors = d->decoder.Take_Errors() ? ERR_RX_PARITY : 0u;
    return true;
}

void Delay(Device*, std::uint32_t ms) { Sleep_Until(Monotonic_Ns() + Ms(ms)); }

const DeviceOps kPosixOps = {"posix", Open, Close, Get_State, Set_State, Raise_Dtr, Raise_Rts,
                             Get_Caps, Get_Timeouts, Set_Timeouts, Read, Write, Clear_Errors, Delay};

}  // namespace

const DeviceOps& Platform_Ops() { return kPosixOps; }

}  // namespace vek::dev
