// The terminal served on a pseudo-terminal, as the host library sees it:
// open the slave, talk, close, reopen. Every wait is for bytes or for the
// server's own end, with generous deadlines; nothing sleeps a fixed time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "pty_server.h"
#include "sim_test_util.h"
#include "support/eventually.h"

using namespace simtest;
using vek::sim::PtyOptions;
using vek::sim::PtyServer;
using vek::sim::Terminal;

namespace {

constexpr int kWaitMs = 10000;

// The host end: opened and configured the way the library's backend does.
struct Host {
    int fd = -1;
    explicit Host(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;
        ioctl(fd, TIOCEXCL);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        tcflush(fd, TCIFLUSH);
    }
    ~Host() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void Send(const B& b) const { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads exactly n bytes, or what arrived before the deadline.
    B Read(std::size_t n) const {
        B got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (got.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[512];
            ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    B Talk(const B& out, std::size_t n) const {
        Send(out);
        return Read(n);
    }
};

const B kHandshake{ctl::ENQ, 'U', 'T'};
const B kHandshakeAnswer{ctl::ACK, ctl::BEL, ctl::ACK};

}  // namespace

TEST(PtyServer, ServesAcrossCloseAndReopen) {
    PtyServer server(Terminal(vek::sim::Sample_State(2, 2)));
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    ASSERT_FALSE(server.Slave_Path().empty());
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        Host host(server.Slave_Path());
        ASSERT_GE(host.fd, 0) << std::strerror(errno);
        EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
        EXPECT_EQ(host.Talk(Frame("RD"), 12), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("01-01-00")}));
        host.Send({ctl::ACK, ctl::ESC});
        EXPECT_EQ(server.Sessions(), session);
    }
    EXPECT_TRUE(server.Running());
    server.Stop();
    EXPECT_FALSE(server.Running());
}

TEST(PtyServer, ReopenForgetsAFrameCutShort) {
    PtyServer server{Terminal()};
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    {
        Host host(server.Slave_Path());
        EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
        EXPECT_EQ(host.Talk(Frame("BF"), 2), (B{ctl::ACK, ctl::ACK}));
        host.Send({17, 1, 2, 3});  // the block is cut off by the close
    }
    Host host(server.Slave_Path());
    // Without the reset these bytes would be payload and get no answer.
    EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
}

TEST(PtyServer, ExclusiveUseEndsWithTheHostsSession) {
    PtyServer server{Terminal()};
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    {
        Host host(server.Slave_Path());
        EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
    }
    // The flag the host set must not outlive its session; look at it from a
    // plain descriptor (as root the open itself would succeed regardless).
    EXPECT_TRUE(vek::test::Eventually([&] {
        const int fd = ::open(server.Slave_Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return false;
        int excl = 0;
        const bool held = ioctl(fd, TIOCGEXCL, &excl) == 0 && excl != 0;
        ::close(fd);
        return !held;
    }));
}

TEST(PtyServer, OnceEndsAfterOneSession) {
    PtyOptions opt;
    opt.once = true;
    PtyServer server(Terminal(), opt);
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    {
        Host host(server.Slave_Path());
        EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
        host.Send({ctl::ESC});
    }
    EXPECT_TRUE(server.Wait_For(std::chrono::milliseconds(kWaitMs)));
    EXPECT_FALSE(server.Running());
    EXPECT_FALSE(server.Hung_Up());
}

// Without a watch on the pty no session's end can be seen: --once refuses
// to start rather than serve for ever. The watch is made to fail by an
// open-files limit that leaves room for the pty and the wake-up pipe only,
// in a child so the limit stays there. (Plain serving, which goes on
// without the watch, is not started under that limit: the sanitizers' own
// checks need descriptors of their own on the serving thread.)
TEST(PtyServer, OnceWithoutAWatchOnThePtyRefusesToStart) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        const rlimit limit{7, 7};  // 0-2, the pty's two ends, the pipe's two
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
        PtyOptions opt;
        opt.once = true;
        PtyServer server(Terminal(), opt);
        std::string err;
        const bool started = server.Start(&err);
        _exit(!started && err.find("cannot watch the pseudo-terminal") == 0 &&
                      err.find("Too many open files") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The host's session ends when its last descriptor is gone, however the
// kernel reported the closes. Two descriptors closed while the server is
// busy give inotify two identical close events in a row, which it queues as
// one; the end must be seen all the same.
TEST(PtyServer, OnceEndsWhenTwoHostDescriptorsCloseTogether) {
    PtyOptions opt;
    opt.once = true;
    PtyServer server(Terminal(), opt);
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    Host first(server.Slave_Path());
    ASSERT_GE(first.fd, 0) << std::strerror(errno);
    EXPECT_EQ(first.Talk({ctl::ENQ}, 1), (B{ctl::ACK}));
    const int second = ::open(server.Slave_Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(second, 0) << std::strerror(errno);
    server.With_Terminal([&](Terminal&) {
        // The byte wakes the server, which then waits here for the terminal:
        // both closes are queued before it looks at its events again.
        first.Send({'U'});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        first.Close();
        ::close(second);
    });
    EXPECT_TRUE(server.Wait_For(std::chrono::milliseconds(kWaitMs)));
    EXPECT_FALSE(server.Running());
}

TEST(PtyServer, HangUpTakesTheLineAway) {
    vek::sim::FaultPlan plan = Plan({"hangup@online:u"});
    PtyServer server(Terminal({}, {}, plan));
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    Host host(server.Slave_Path());
    EXPECT_EQ(host.Talk({ctl::ENQ}, 1), B{ctl::ACK});
    host.Send({'U'});
    pollfd p{host.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    // A hung-up tty reads as end of file (or EIO, by kernel).
    std::uint8_t b = 0;
    ssize_t r = ::read(host.fd, &b, 1);
    EXPECT_TRUE(r == 0 || (r < 0 && errno == EIO)) << r;
    EXPECT_TRUE(server.Wait_For(std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(server.Hung_Up());
}

TEST(PtyServer, LineTimeAndTraceKeepTheBytes) {
    std::mutex m;
    B from_host, to_host;
    PtyOptions opt;
    opt.line_time = true;
    opt.trace = [&](const vek::sim::TraceByte& t) {
        std::lock_guard<std::mutex> lock(m);
        (t.from_host ? from_host : to_host).push_back(t.value);
    };
    vek::sim::LineFormat fmt;
    fmt.baud = 115200;
    PtyServer server(Terminal(vek::sim::Sample_State(1, 2), fmt), opt);
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    Host host(server.Slave_Path());
    EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
    EXPECT_EQ(host.Talk(Frame("CU0"), 2), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(host.Talk({ctl::ENQ}, 7), Counted("DATA0"));
    EXPECT_EQ(host.Talk({ctl::ACK}, 6), Counted("R1F1"));
    EXPECT_EQ(host.Talk({ctl::ACK}, 6), Counted("R1F2"));
    server.Stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(from_host, Cat({kHandshake, Frame("CU0"), {ctl::ENQ, ctl::ACK, ctl::ACK}}));
    EXPECT_EQ(to_host, Cat({kHandshakeAnswer, {ctl::ACK, ctl::ACK}, Counted("DATA0"), Counted("R1F1"), Counted("R1F2")}));
}

// Batched or not, no byte of an answer reaches the host before its frame
// has ended on the emulated line: the four bytes of the command frame end
// one character apart from the moment they were sent, and answer byte k
// k + 1 characters after the last of them.
TEST(PtyServer, LineTimeHandsNoByteOverBeforeItsFrameEnds) {
    PtyOptions opt;
    opt.line_time = true;
    vek::sim::LineFormat fmt;
    fmt.baud = 115200;
    PtyServer server(Terminal(vek::sim::Sample_State(1, 2), fmt), opt);
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    Host host(server.Slave_Path());
    EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
    EXPECT_EQ(host.Talk({ctl::ENQ}, 1), B{ctl::ACK});
    // The status reply: ACK, then 253 bytes, many batches long at this speed.
    const std::size_t answer = 1 + 1 + 251 + 1;
    const auto sent = std::chrono::steady_clock::now();
    host.Send({ctl::STX, 'R', 'X', ctl::ETX});
    B got;
    std::vector<std::chrono::nanoseconds> arrived;
    while (got.size() < answer) {
        const B b = host.Read(1);
        if (b.empty()) break;
        arrived.push_back(std::chrono::steady_clock::now() - sent);
        got.push_back(b[0]);
    }
    ASSERT_EQ(got.size(), answer);
    EXPECT_EQ(got[0], ctl::ACK);
    EXPECT_EQ(got[1], ctl::STX);
    EXPECT_EQ(got.back(), ctl::ETX);
    const std::int64_t char_ns = fmt.Char_Time_Ns();
    for (std::size_t k = 0; k < arrived.size(); ++k) {
        EXPECT_GE(arrived[k].count(), static_cast<std::int64_t>(k + 4) * char_ns) << "byte " << k;
    }
}

TEST(PtyServer, StopWhileTheHostHoldsThePort) {
    PtyServer server{Terminal()};
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    Host host(server.Slave_Path());
    EXPECT_EQ(host.Talk(kHandshake, 3), kHandshakeAnswer);
    server.Stop();
    pollfd p{host.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
}

namespace {

// The host's port parity, set on the slave as the library's backend does.
void Set_Parity(int fd, bool mark) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_cflag |= PARENB | CMSPAR;
    if (mark) t.c_cflag |= PARODD; else t.c_cflag &= ~static_cast<tcflag_t>(PARODD);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

}  // namespace

TEST(PtyServer, MultiDropSeesTheHostsParityAndTheQuietLine) {
    std::mutex m;
    std::vector<vek::sim::Parity> seen;
    PtyOptions opt;
    opt.trace = [&](const vek::sim::TraceByte& t) {
        std::lock_guard<std::mutex> lock(m);
        if (t.from_host) seen.push_back(t.parity);
    };
    std::vector<Terminal> terminals;
    for (const char* id : {"A1", "B7"}) {
        vek::sim::TerminalState s;
        s.identifier = id;
        terminals.emplace_back(s);
    }
    PtyServer server(vek::sim::TerminalLine::Multi_Drop(std::move(terminals)), opt);
    std::string err;
    ASSERT_TRUE(server.Start(&err)) << err;
    {
        // As the library does: open at space parity, a pause, the start
        // sequence, close, and at once open again at mark parity. The last
        // bytes may still wait in the pty when the settings change; they
        // were sent at space parity all the same.
        Host wake(server.Slave_Path());
        ASSERT_GE(wake.fd, 0);
        Set_Parity(wake.fd, false);
        wake.Send({ctl::SYN});
        ASSERT_TRUE(vek::test::Eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return !seen.empty();
        }));
        wake.Send({'M', 'D'});
    }
    Host host(server.Slave_Path());
    ASSERT_GE(host.fd, 0);
    Set_Parity(host.fd, true);
    ASSERT_TRUE(vek::test::Eventually([&] { return server.Sessions() == 2; }));
    // No terminator: the quiet line after the identifier ends the frame.
    EXPECT_EQ(host.Talk({ctl::SYN, ctl::ENQ, 'B', '7'}, 1), B{ctl::ACK});
    EXPECT_EQ(host.Talk({ctl::ENQ, 'U', 'T'}, 3), kHandshakeAnswer);
    EXPECT_EQ(server.With_Line([](vek::sim::TerminalLine& l) { return l.Selected(); }), 1);
    server.Stop();
    using vek::sim::Parity;
    std::lock_guard<std::mutex> lock(m);
    // 'M' and 'D' may be read after the host switched to mark parity.
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_EQ(seen[0], Parity::Space);
    EXPECT_EQ(std::vector<Parity>(seen.begin() + 3, seen.end()), std::vector<Parity>(7, Parity::Mark));
}
