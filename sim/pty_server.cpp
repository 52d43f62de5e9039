#include "pty_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "line_clock.h"
#include "serving_thread.h"

namespace vek::sim {
namespace {

void Make_Raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

// Whether any descriptor other than `own` (of this process) refers to the
// terminal `own` is open on: the open descriptors of every process we may
// look at. -1 when /proc cannot be read.
int Others_Hold(int own) {
    struct stat tty {};
    if (::fstat(own, &tty) != 0) return -1;
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr) return -1;
    const long self = static_cast<long>(::getpid());
    bool held = false;
    while (!held) {
        const dirent* p = ::readdir(procs);
        if (p == nullptr) break;
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        if (end == p->d_name || *end != '\0') continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;  // gone, or another user's
        const int dir_fd = ::dirfd(dir);
        for (const dirent* f = ::readdir(dir); f != nullptr && !held; f = ::readdir(dir)) {
            const long fd = std::strtol(f->d_name, &end, 10);
            if (end == f->d_name || *end != '\0') continue;
            if (pid == self && (fd == own || fd == dir_fd)) continue;
            struct stat st {};
            held = ::fstatat(dir_fd, f->d_name, &st, 0) == 0 && st.st_dev == tty.st_dev && st.st_ino == tty.st_ino;
        }
        ::closedir(dir);
    }
    ::closedir(procs);
    return held ? 1 : 0;
}

bool Fail(std::string* error, const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

PtyServer::PtyServer(TerminalLine line, PtyOptions options)
    : line_(std::move(line)), options_(std::move(options)) {}

Parity PtyServer::Host_Parity() const {
    // The slave's termios are the host's port settings. The pty driver
    // clears PARENB (and forces CS8) whatever the host set, but keeps
    // CMSPAR and PARODD: those tell mark, space and odd; even reads as none.
    termios t{};
    if (tcgetattr(slave_, &t) != 0) return Parity::Unknown;
    const bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR) return odd ? Parity::Mark : Parity::Space;
    if (odd) return Parity::Odd;
    return (t.c_cflag & PARENB) ? Parity::Even : Parity::None;
}

PtyServer::~PtyServer() { Stop(); }

bool PtyServer::Host_Line_Settings(HostLine* out) const {
    termios t{};
    if (slave_ < 0 || tcgetattr(slave_, &t) != 0) return false;
    struct Rate {
        speed_t code;
        std::uint32_t baud;
    };
    static constexpr Rate kRates[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},    {B9600, 9600},
                                      {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    out->baud = 0;
    for (const Rate& r : kRates) {
        if (cfgetospeed(&t) == r.code) out->baud = r.baud;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    out->data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    out->two_stop_bits = (t.c_cflag & CSTOPB) != 0;
    out->parity_odd = (t.c_cflag & PARODD) != 0;
    out->parity_stick = (t.c_cflag & CMSPAR) != 0;
    return true;
}

bool PtyServer::Start(std::string* error) {
    if (serving_.Started()) return Fail(error, "already started");
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return Fail(error, "posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        Close_All();
        return Fail(error, "grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        Close_All();
        return Fail(error, "ptsname");
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        Close_All();
        return Fail(error, "open slave");
    }
    Make_Raw(master_);
    Make_Raw(slave_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (!serving_.Prepare()) {
        Close_All();
        return Fail(error, "pipe");
    }
    // Without inotify the server still works; it only cannot see sessions.
    // One session's end is what --once waits for, so there it is an error
    // (the instances a user may hold run out when thousands of ptys serve).
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ >= 0 && inotify_add_watch(notify_, name, IN_OPEN | IN_CLOSE) < 0) Close_Fd(notify_);
    if (notify_ < 0 && options_.once) {
        const int why = errno;
        Close_All();
        errno = why;
        return Fail(error, "cannot watch the pseudo-terminal for the end of the host's session (inotify)");
    }
    start_ns_ = Now_Ns();
    running_ = true;
    serving_.Start([this] { Run(); });
    return true;
}

void PtyServer::Request_Stop() { serving_.Request_Stop(); }

void PtyServer::Stop() { serving_.Stop(); }

void PtyServer::Wait() { serving_.Wait(); }

bool PtyServer::Wait_For(std::chrono::milliseconds timeout) { return serving_.Wait_For(timeout); }

void PtyServer::Close_All() {
    Close_Fd(notify_);
    Close_Fd(slave_);
    Close_Fd(master_);
}

void PtyServer::Trace(bool from_host, std::uint8_t b, bool parity_error, Parity parity) {
    if (options_.trace) options_.trace(TraceByte{from_host, b, parity_error, Now_Ns() - start_ns_, parity});
}

bool PtyServer::Handle_Notify() {
    alignas(inotify_event) char buf[4096];
    bool ended = false;
    bool doubt = false;  // a close the count cannot account for
    for (;;) {
        ssize_t n = ::read(notify_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_OPEN) {
                // A host that opens after the one conversation's last
                // descriptor went (seen by the look below) is not served.
                if (host_opens_ == 0 && options_.once && session_talked_) return false;
                if (host_opens_++ == 0) {
                    ++sessions_;
                    session_talked_ = false;
                    std::lock_guard<std::mutex> lock(terminal_mutex_);
                    line_.Reset_Line();
                }
            } else if (e->mask & IN_CLOSE) {
                if (host_opens_ == 0) {
                    doubt = true;
                } else if (--host_opens_ == 0) {
                    ended = true;
                } else {
                    doubt = true;
                }
            }
        }
    }
    // The count alone cannot be trusted: inotify queues identical events in
    // a row as one, so two descriptors closed together read as one close
    // (and two opens as one open). Where a close leaves the port held by the
    // count, follows no counted open, or would end a --once session, the
    // descriptors themselves are asked. Not on every close: the look takes a
    // while, and a host that closes and reopens at once must find its new
    // session's bytes served after the reset its open brings.
    if (doubt || (ended && options_.once && session_talked_)) {
        const int others = Others_Hold(slave_);
        if (others == 0) {
            host_opens_ = 0;
            ended = true;
        } else if (others == 1) {
            ended = false;
        }
    }
    // Only when no host holds the port after all queued events: a host that
    // reopened at once has set the flag again, and it must keep it.
    // With --once, a session that sent nothing (a host testing that the
    // port opens) does not count: the one session is a conversation.
    if (ended && host_opens_ == 0) {
        ioctl(slave_, TIOCNXCL);
        if (options_.once && session_talked_) return false;
    }
    return true;
}

bool PtyServer::Write_Bytes(const std::uint8_t* bytes, std::size_t n) {
    return Write_All(master_, bytes, n, serving_.Wake_Fd(), false);
}

// Closing the master flushes what the slave has not read yet; the bytes a
// hang-up fault sends first must reach the host, so wait (briefly) until it
// has taken them. A write to the master reaches the slave's input queue a
// little later (the kernel hands it over from a work queue), so the queue
// can read empty before the host has seen a byte. Polling the slave
// completes that hand-over, so an empty queue after the poll means the host
// has read everything.
void PtyServer::Let_Host_Read() {
    const std::int64_t give_up = Now_Ns() + 500000000LL;
    int queued = 0;
    while (Now_Ns() < give_up) {
        pollfd handed_over{slave_, POLLIN, 0};
        ::poll(&handed_over, 1, 0);
        if (ioctl(slave_, TIOCINQ, &queued) != 0 || queued == 0) return;
        if (!Sleep_Until(Now_Ns() + 200000, serving_.Wake_Fd())) return;
    }
}

bool PtyServer::Perform(const Actions& actions) {
    const auto deliver = [this](const Handover& held) {
        if (!Write_Bytes(held.Bytes().data(), held.Bytes().size())) return false;
        for (std::size_t i = 0; i < held.Bytes().size(); ++i) Trace(false, held.Bytes()[i], held.Parity_Error(i));
        return true;
    };
    switch (Play_Actions(actions, options_.line_time ? clock_ : nullptr, serving_.Wake_Fd(), deliver)) {
    case Played::Done:
        return true;
    case Played::Stopped:
        return false;
    case Played::Hung_Up:
        Let_Host_Read();
        hung_up_ = true;
        return false;
    }
    return false;
}

int PtyServer::Serve_Bytes(Parity parity, bool drain, LineClock& clock, std::int64_t& last_host_byte) {
    std::uint8_t buf[512];
    int served = 0;
    do {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return served;
        if (n <= 0) return -1;
        session_talked_ = true;
        for (ssize_t i = 0; i < n; ++i) {
            std::int64_t now = Now_Ns();
            last_host_byte = now;
            clock.Host_Byte(now);
            Trace(true, buf[i], false, parity);
            Actions out;
            {
                std::lock_guard<std::mutex> lock(terminal_mutex_);
                line_.Feed(buf[i], parity, out);
            }
            if (!Perform(out)) return -1;
            ++served;
        }
    } while (drain);
    return served;
}

void PtyServer::Run() {
    if (options_.line_time) Fine_Timer_Slack();
    LineClock clock(line_.Format().Char_Time_Ns());
    clock_ = &clock;
    bool go = true;
    std::int64_t last_host_byte = 0;
    const std::int64_t gap_ns = static_cast<std::int64_t>(kFrameGapMs) * 1000000;
    while (go) {
        pollfd p[3] = {{master_, POLLIN, 0}, {serving_.Wake_Fd(), POLLIN, 0}, {notify_, POLLIN, 0}};
        int timeout_ms = -1;
        bool wants_gap = false;
        {
            std::lock_guard<std::mutex> lock(terminal_mutex_);
            wants_gap = line_.Wants_Gap();
        }
        if (wants_gap) {
            std::int64_t left = last_host_byte + gap_ns - Now_Ns();
            timeout_ms = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        }
        int r = ::poll(p, notify_ >= 0 ? 3 : 2, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) {
            if (!wants_gap || Now_Ns() - last_host_byte < gap_ns) continue;
            Actions out;
            {
                std::lock_guard<std::mutex> lock(terminal_mutex_);
                line_.Line_Gap(out);
            }
            go = Perform(out);
            continue;
        }
        if (p[1].revents) break;
        if (p[0].revents & (POLLERR | POLLNVAL)) break;
        const bool data = (p[0].revents & (POLLIN | POLLHUP)) != 0;
        bool session_change = notify_ >= 0 && (p[2].revents & POLLIN);
        if (line_.Is_Multi_Drop() && data && !session_change && notify_ >= 0) {
            pollfd q{notify_, POLLIN, 0};
            session_change = ::poll(&q, 1, 0) == 1;
        }
        if (line_.Is_Multi_Drop() && data && session_change) {
            // A multi-drop host closes its port after each frame and opens
            // it again at another parity; bytes still waiting here were
            // sent before that, at the parity last seen. They go first.
            if (parity_ == Parity::Unknown) parity_ = Host_Parity();
            int served = Serve_Bytes(parity_, true, clock, last_host_byte);
            if (served < 0) break;
            if (!Handle_Notify()) break;
            continue;
        }
        // Session events first: they were queued before the bytes the new
        // session sends.
        if (session_change && !Handle_Notify()) break;
        if (!data) continue;
        // Only a multi-drop line (or a trace) needs it: spare the syscall.
        if (line_.Is_Multi_Drop() || options_.trace) parity_ = Host_Parity();
        if (Serve_Bytes(parity_, false, clock, last_host_byte) < 0) break;
    }
    clock_ = nullptr;
    // The master's close is what the host sees as the line going away.
    Close_All();
    running_ = false;
}

}  // namespace vek::sim
