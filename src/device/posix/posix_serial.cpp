// POSIX serial backend (Linux): termios2 for any baud rate and mark/space
// parity, PARMRK for received parity errors, and read time-outs kept in user
// space against CLOCK_MONOTONIC with the COMMTIMEOUTS rules.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "device/clock.h"
#include "device/device.h"
#include "device/parity_marks.h"
#include "device/port_name.h"
#include "device/posix/parmrk_decoder.h"
#include "device/posix/poll_until.h"
#include "device/read_deadline.h"
#include "device/system_error.h"

namespace vek::dev {

struct Device {
    int fd = -1;
    dev_t rdev = 0;  // which device: the process's list of held ports names it
    bool exclusive = false;  // TIOCEXCL taken, to give back at close
    // The terminal settings found at open, put back at close.
    struct termios2 saved {};
    bool have_saved = false;
    Timeouts timeouts{};
    ParmrkDecoder decoder;
    // The driver's error counts at the last look, where it keeps them.
    LineCounters counters{};
    bool have_counters = false;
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

// Keeps errno as the reason; false, for the caller's return.
bool Fail() {
    Keep_System_Error_Code(static_cast<unsigned long>(errno));
    return false;
}
bool Fail(int err) {
    Keep_System_Error_Code(static_cast<unsigned long>(err));
    return false;
}

bool Read_Counters(int fd, LineCounters* out) {
    struct serial_icounter_struct ic {};
    if (::ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;  // no counters: a pty, most USB adapters
    out->parity = static_cast<std::uint32_t>(ic.parity);
    out->frame = static_cast<std::uint32_t>(ic.frame);
    out->brk = static_cast<std::uint32_t>(ic.brk);
    return true;
}

bool Flush_Input(Device* d) {
    d->ahead_pos = d->ahead_len = 0;
    d->decoder = ParmrkDecoder{};
    if (::ioctl(d->fd, TCFLSH, TCIFLUSH) != 0) return Fail();
    // Marks of the bytes just dropped are no longer ours to count.
    d->have_counters = Read_Counters(d->fd, &d->counters);
    return true;
}

void Close_Fd(int fd) {
    while (::close(fd) != 0 && errno == EINTR) {
    }
}

// The ports this process holds, one entry per open device. Another link
// opening one of them fails on the lock as another program would; this
// list lets the reason say that the holder is in this process. Taking the
// lock and entering the device happen under one mutex, so a second opener
// never sees the lock taken but the entry missing.
struct HeldPorts {
    std::mutex lock;
    std::vector<dev_t> devices;
};
HeldPorts& Held() {
    // Never destroyed: a host's own static destructor may still close a link.
    static HeldPorts* const held = new HeldPorts;
    return *held;
}

// flock on fd, entering rdev as held when it is taken; false with the
// reason kept when it is not.
bool Take_Port(int fd, dev_t rdev) {
    HeldPorts& held = Held();
    std::lock_guard<std::mutex> hold(held.lock);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        try {
            held.devices.push_back(rdev);
        } catch (...) {
            Fail(ENOMEM);
            (void)::flock(fd, LOCK_UN);
            return false;
        }
        return true;
    }
    const int err = errno;
    if (err == EWOULDBLOCK && std::find(held.devices.begin(), held.devices.end(), rdev) != held.devices.end()) {
        char why[128];  // the system's word for busy, which is short
        char buf[kSystemErrorTextSize];
        Fail(EBUSY);
        Copy_System_Error_Text(why, sizeof why);
        std::snprintf(buf, sizeof buf, "%s (held by another link in this process)", why);
        Keep_System_Error(buf);
        return false;
    }
    // Held by another program: say so, rather than "try again".
    return Fail(err == EWOULDBLOCK ? EBUSY : err);
}

// Closes fd (which lets go of its lock) and takes rdev off the list, in
// one step for the same reason.
void Give_Port(int fd, dev_t rdev) {
    HeldPorts& held = Held();
    std::lock_guard<std::mutex> hold(held.lock);
    auto it = std::find(held.devices.begin(), held.devices.end(), rdev);
    if (it != held.devices.end()) held.devices.erase(it);
    Close_Fd(fd);
}

Device* Open(const char* name, std::uint32_t /*connect_ms*/) {
    char path[kDevicePathMax];
    if (!Posix_Device_Path(name, path, sizeof path)) {
        // A relative name would open a file of the current folder.
        Keep_Refused_Name_Error();
        return nullptr;
    }
    int fd = -1;
    do {
        fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Fail();
        return nullptr;
    }
    // Serial ports are character devices; a regular file or a folder is
    // no port, whatever its name.
    struct stat st {};
    const int stat_error = ::fstat(fd, &st) != 0 ? errno : S_ISCHR(st.st_mode) ? 0 : ENODEV;
    if (stat_error != 0) {
        Fail(stat_error);
        Close_Fd(fd);
        return nullptr;
    }
    // flock holds against every other opener, root included; TIOCEXCL
    // keeps out other programs that do not lock, root excepted.
    if (!Take_Port(fd, st.st_rdev)) {
        Close_Fd(fd);
        return nullptr;
    }
    auto* d = new (std::nothrow) Device;
    if (d == nullptr) {
        Fail(ENOMEM);
        Give_Port(fd, st.st_rdev);
        return nullptr;
    }
    d->fd = fd;
    d->rdev = st.st_rdev;
    // A terminal another program made exclusive is held by it, even where
    // root could open it anyway: never shared.
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
        Fail(EBUSY);
        Give_Port(fd, d->rdev);
        delete d;
        return nullptr;
    }
    // A character device that is no terminal (ENOTTY) stays open: the
    // settings step then fails, and the port is held but not usable.
    d->exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    d->have_saved = ::ioctl(fd, TCGETS2, &d->saved) == 0;
    if (d->have_saved && !Flush_Input(d)) {
        if (d->exclusive) (void)::ioctl(fd, TIOCNXCL);
        Give_Port(fd, d->rdev);
        delete d;
        return nullptr;
    }
    return d;
}

// Bytes still on their way: in the driver's queue, and, where the driver
// can tell (a UART), in the transmitter itself.
bool Output_Pending(int fd) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
    if (queued > 0) return true;
    unsigned int lsr = 0;
    return ::ioctl(fd, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT) == 0;
}

// Lets what is queued for the line go out before the old speed comes back,
// but never waits long for a line that does not drain.
void Drain_Output(Device* d) {
    int queued = 0;
    if (!Output_Pending(d->fd) || ::ioctl(d->fd, TIOCOUTQ, &queued) != 0) return;
    // The queue plus a transmitter FIFO's worth, twice over, and a margin.
    const std::uint64_t chars = static_cast<std::uint64_t>(queued > 0 ? queued : 0) + 64;
    const std::uint64_t line_ns = chars * d->char_bits * 1000000000ull / (d->baud ? d->baud : 1);
    const std::int64_t deadline = Monotonic_Ns() + 100 * kNsPerMs + static_cast<std::int64_t>(2 * line_ns);
    while (Output_Pending(d->fd) && Monotonic_Ns() < deadline) {
        Sleep_Until(Monotonic_Ns() + kNsPerMs);
    }
}

void Close(Device* d) {
    if (d == nullptr) return;
    if (d->have_saved) {
        Drain_Output(d);
        (void)::ioctl(d->fd, TCSETS2, &d->saved);  // a device that is gone has nothing to restore
    }
    if (d->exclusive) (void)::ioctl(d->fd, TIOCNXCL);
    Give_Port(d->fd, d->rdev);  // also releases the lock
    delete d;
}

// Standard rates get their speed code, so that tools reading the classic
// termios (stty) see the rate; BOTHER only for the others.
tcflag_t Speed_Code(std::uint32_t baud) {
    struct Code {
        std::uint32_t baud;
        tcflag_t code;
    };
    static constexpr Code kCodes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Code& c : kCodes) {
        if (c.baud == baud) return c.code;
    }
    return BOTHER;
}

ConfigureStep Configure(Device* d, const LineSettings& s) {
    struct termios2 tio {};
    if (::ioctl(d->fd, TCGETS2, &tio) != 0) {
        Fail();
        return ConfigureStep::ReadFailed;
    }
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
    bool valid = true;
    switch (s.data_bits) {
        case 5: c |= CS5; break;
        case 6: c |= CS6; break;
        case 7: c |= CS7; break;
        case 8: c |= CS8; break;
        default: valid = false; break;
    }
    if (s.stop_bits == 1 || s.stop_bits == 2) {
        c |= CSTOPB;  // one and a half is two on this platform
    } else if (s.stop_bits != 0) {
        valid = false;
    }
    switch (s.parity) {
        case 0: break;
        case 1: c |= PARENB | PARODD; break;
        case 2: c |= PARENB; break;
        case 3: c |= PARENB | CMSPAR | PARODD; break;
        case 4: c |= PARENB | CMSPAR; break;
        default: valid = false; break;
    }
    if (!valid || s.baud == 0) {
        Fail(EINVAL);
        return ConfigureStep::ApplyFailed;
    }
    const tcflag_t speed = Speed_Code(s.baud);
    c |= CLOCAL | CREAD | speed | (speed << IBSHIFT);
    tio.c_cflag = c;
    tio.c_ispeed = s.baud;
    tio.c_ospeed = s.baud;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(d->fd, TCSETS2, &tio) != 0) {
        Fail();
        return ConfigureStep::ApplyFailed;
    }
    d->baud = s.baud;
    d->char_bits = 1u + s.data_bits + (s.parity != 0 ? 1u : 0u) + (s.stop_bits != 0 ? 2u : 1u);
    return ConfigureStep::Ok;
}

void Set_Line(int fd, int bit, bool on) {
    int bits = bit;
    (void)::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits);  // best effort: a pty has no modem lines
}

void Control_Lines(Device* d, bool dtr, bool rts) {
    Set_Line(d->fd, TIOCM_DTR, dtr);
    Set_Line(d->fd, TIOCM_RTS, rts);
}

bool Get_Timeouts(Device* d, Timeouts* t) {
    *t = d->timeouts;
    return true;
}

// Kept here, so every form of the rule is supported.
TimeoutsStep Set_Timeouts(Device* d, const Timeouts& t) {
    d->timeouts = t;
    return TimeoutsStep::Ok;
}

// Waits for input until the deadline. Returns 1 when readable, 0 on
// time-out, -1 when the device is gone.
int Wait_Readable(int fd, std::int64_t deadline) {
    short revents = 0;
    const int r = Poll_Until(fd, POLLIN, deadline, &revents);
    if (r < 0) {
        Fail();
        return -1;
    }
    if (r == 0) return 0;
    if (revents & POLLIN) return 1;
    Fail(EIO);  // POLLHUP / POLLERR / POLLNVAL without data
    return -1;
}

// Bytes already taken from the driver first, one decoded byte at a time, so
// the caller's n bytes are never exceeded.
void Take_Ahead(Device* d, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    while (*got < n && (d->decoder.Has_Pending() || d->ahead_pos < d->ahead_len)) {
        if (d->decoder.Has_Pending()) {
            buf[(*got)++] = d->decoder.Take_Pending();
        } else if (d->decoder.Feed(d->ahead[d->ahead_pos++], buf + *got)) {
            ++*got;
        }
    }
}

// What the last read took from the driver beyond its own count, up to the
// first marked byte (included), for the link's look-ahead.
std::size_t Take_Ready(Device* d, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    // Plain bytes up to the next 0xFF (which starts a mark) need no decoding.
    if (!d->decoder.Has_Pending() && !d->decoder.In_Mark() && !d->decoder.Has_Errors()) {
        const std::uint8_t* from = d->ahead + d->ahead_pos;
        std::size_t run = d->ahead_len - d->ahead_pos;
        if (run > n) run = n;
        const void* mark = std::memchr(from, 0xFF, run);
        if (mark != nullptr) run = static_cast<std::size_t>(static_cast<const std::uint8_t*>(mark) - from);
        std::memcpy(buf, from, run);
        d->ahead_pos += run;
        got = run;
    }
    while (got < n && !d->decoder.Has_Errors() && (d->decoder.Has_Pending() || d->ahead_pos < d->ahead_len)) {
        if (d->decoder.Has_Pending()) {
            buf[got++] = d->decoder.Take_Pending();
        } else if (d->decoder.Feed(d->ahead[d->ahead_pos++], buf + got)) {
            ++got;
        }
    }
    return got;
}

// The line time of `chars` characters at the configured speed.
std::int64_t Line_Ns(const Device* d, std::size_t chars) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(chars) * d->char_bits * 1000000000ull /
                                     (d->baud ? d->baud : 1));
}

// `then` > 0: the rest of a block whose start has just arrived, `then`
// bytes known to follow it. Before its first wait such a read sleeps
// through the line time of all that is missing, up to the deadline the
// time-outs give that wait, and then takes what has come in one call: at
// 9600 baud a field costs one wake-up instead of one per few bytes. A
// pseudo-terminal sleeps too: the simulated terminal emulates the line
// time on it, and without that emulation it writes a block whole, so the
// read finds it here and never sleeps. A network port (its own backend)
// never sleeps: its bytes come in bursts.
bool Read_Impl(Device* d, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t then, std::size_t* got) {
    *got = 0;
    // A read that what is already here completes needs no clock and no
    // deadline: the byte-at-a-time reads of a reply mostly end here.
    Take_Ahead(d, buf, n, got);
    if (*got >= n) return true;
    const std::int64_t start = Monotonic_Ns();
    const ReadDeadline rule(d->timeouts, n, start, held);
    std::int64_t last_arrival = start;
    bool sleep_first = then > 0 && !rule.At_Once();

    while (*got < n) {
        Take_Ahead(d, buf, n, got);
        if (*got >= n) break;
        int w = 1;
        if (sleep_first) {
            sleep_first = false;
            const std::int64_t due = start + Line_Ns(d, n - *got + then);
            const std::int64_t limit = rule.Wait_Until(*got, last_arrival);
            Sleep_Until(due < limit ? due : limit);
            // What has come meanwhile arrived before the deadline; the
            // interval runs on from now, as after any wake-up.
        } else if (!rule.At_Once()) {
            // "Return at once" takes one look at what is already there.
            w = Wait_Readable(d->fd, rule.Wait_Until(*got, last_arrival));
        }
        if (w == 0) break;
        if (w < 0) return *got > 0;
        const ssize_t r = ::read(d->fd, d->ahead, sizeof d->ahead);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (rule.At_Once()) break;
                continue;
            }
            Fail();
            return *got > 0;  // EIO: the device is gone
        }
        if (r == 0) {
            Fail(EIO);
            return *got > 0;
        }
        last_arrival = Monotonic_Ns();
        d->ahead_pos = 0;
        d->ahead_len = static_cast<std::size_t>(r);
    }
    return true;
}

bool Read(Device* d, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t* got) {
    return Read_Impl(d, buf, n, held, 0, got);
}

bool Write(Device* d, const std::uint8_t* buf, std::size_t n) {
    // Writes have no time-out of their own; this bound only keeps a stuck
    // line from hanging the caller: twice the line time plus a second, from
    // the first time the driver's queue is full (a frame usually fits at
    // once, and then no clock is read).
    std::int64_t deadline = kNoDeadline;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(d->fd, buf + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const std::int64_t now = Monotonic_Ns();
            if (deadline == kNoDeadline) {
                const std::uint64_t line_us =
                    static_cast<std::uint64_t>(n - done) * d->char_bits * 1000000 / (d->baud ? d->baud : 1);
                deadline = now + 1000 * kNsPerMs + static_cast<std::int64_t>(2 * line_us * 1000);
            }
            const std::int64_t left = deadline - now;
            if (left <= 0) return Fail(ETIMEDOUT);
            struct pollfd p {d->fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left / kNsPerMs) + 1);
            if (r < 0 && errno != EINTR) return Fail();
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return Fail(EIO);
            continue;
        }
        return w < 0 ? Fail() : Fail(EIO);
    }
    return true;
}

bool Line_Errors(Device* d, unsigned* errors) {
    *errors = 0;
    const bool marks = d->decoder.Take_Errors();
    if (!marks) return true;
    LineCounters now{};
    const bool have_now = d->have_counters && Read_Counters(d->fd, &now);
    const bool parity = Marks_Are_Parity_Errors(marks, have_now ? &d->counters : nullptr, have_now ? &now : nullptr);
    if (have_now) d->counters = now;
    if (parity) *errors |= ERR_RX_PARITY;
    return true;
}

void Delay(Device*, std::uint32_t ms) { Sleep_Until(Monotonic_Ns() + static_cast<std::int64_t>(ms) * kNsPerMs); }

bool Carries_Parity(Device*) { return true; }

const DeviceOps kPosixOps = {
    .name = "posix",
    .open = Open,
    .close = Close,
    .configure = Configure,
    .control_lines = Control_Lines,
    .get_timeouts = Get_Timeouts,
    .set_timeouts = Set_Timeouts,
    .read = Read,
    .read_rest = Read_Impl,
    .write = Write,
    .flush_input = Flush_Input,
    .line_errors = Line_Errors,
    .delay_ms = Delay,
    .carries_parity = Carries_Parity,
    .take_ready = Take_Ready,
    // What has come is taken with the read that finds it: take_ready serves.
    .take_arrived = nullptr,
};

}  // namespace

const DeviceOps& Platform_Ops() { return kPosixOps; }

}  // namespace vek::dev
