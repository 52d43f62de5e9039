// The network --delay puts between the host and a terminal: how a delay is
// spelt, that each direction is delayed, that bytes and the close keep their
// order under jitter, and that a hung-up terminal's port ends up closed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "fault.h"
#include "tcp_server.h"
#include "terminal.h"
#include "terminal_state.h"
#include "support/loopback.h"
#include "support/sim_tcp_terminal.h"

namespace {

using vek::test::Ask_Loopback;
using vek::test::Loopback_Until_Close;
using vek::test::Next_Loopback_Byte;
using vek::test::Tcp_Terminal;

using vek::sim::DelayOptions;
using vek::sim::DelayRelay;
using vek::sim::TcpServer;
using Clock = std::chrono::steady_clock;

double Ms_Since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(DelayParseTest, MillisecondsWithJitter) {
    struct Row {
        const char* text;
        bool ok;
        std::int64_t delay_ns, jitter_ns;
    };
    const std::vector<Row> rows = {
        {"0", true, 0, 0},
        {"25", true, 25000000, 0},
        {"2.5", true, 2500000, 0},
        {"0.001", true, 1000, 0},
        {"10000", true, 10000000000, 0},
        {"25:5", true, 25000000, 5000000},
        {"0:3.25", true, 0, 3250000},
        {"10000:10000", true, 10000000000, 10000000000},
        {"", false, 0, 0},
        {":", false, 0, 0},
        {"5:", false, 0, 0},
        {":5", false, 0, 0},
        {"-1", false, 0, 0},
        {"1e3", false, 0, 0},
        {" 5", false, 0, 0},
        {"5.", false, 0, 0},
        {".5", false, 0, 0},
        {"1.2345", false, 0, 0},
        {"10000.001", false, 0, 0},
        {"10001", false, 0, 0},
        {"99999999999", false, 0, 0},
        {"5:x", false, 0, 0},
        {"5:1:2", false, 0, 0},
        {"5:10001", false, 0, 0},
    };
    for (const Row& r : rows) {
        DelayOptions d;
        std::string error;
        EXPECT_EQ(vek::sim::Parse_Delay(r.text, &d, &error), r.ok) << "'" << r.text << "'";
        if (r.ok) {
            EXPECT_EQ(d.delay_ns, r.delay_ns) << r.text;
            EXPECT_EQ(d.jitter_ns, r.jitter_ns) << r.text;
        } else {
            EXPECT_EQ(error, std::string("bad delay '") + r.text +
                                 "'; MS or MS:JITTER_MS, each 0 to 10000 ms with up to 3 decimals (e.g. 25, 2.5, "
                                 "25:5)");
        }
    }
}

// Each way takes the delay: a question and its answer take two.
TEST(DelayRelayTest, EachDirectionIsDelayed) {
    TcpServer server = Tcp_Terminal();
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    DelayRelay relay(DelayOptions{30000000, 0, 1});
    ASSERT_TRUE(relay.Listen(0, 1, &error)) << error;
    ASSERT_TRUE(relay.Start({server.Port()}, &error)) << error;
    EXPECT_EQ(relay.Port_Name(0), "socket://127.0.0.1:" + std::to_string(relay.Port(0)));
    const int fd = vek::test::Connect_Loopback(relay.Port(0));
    ASSERT_GE(fd, 0);
    for (const auto& [ask, answer] : std::vector<std::pair<int, int>>{{0x05, 0x06}, {'U', 0x07}, {'T', 0x06}}) {
        const auto t = Clock::now();
        EXPECT_EQ(Ask_Loopback(fd, static_cast<unsigned char>(ask)), answer);
        EXPECT_GE(Ms_Since(t), 60.0) << "asked " << ask;
    }
    ::close(fd);
    relay.Finish(1000000000);
    server.Stop();
}

// Bytes sent to a peer that echoes them, one at a time, 0.2 ms apart, with
// a jitter a hundred times that: they come back in the order sent, and the
// close that follows them comes after the last.
TEST(DelayRelayTest, JitterNeverReordersBytesOrTheClose) {
    sockaddr_in a{};
    const int listener = vek::test::Loopback_Listener(4, &a);
    ASSERT_GE(listener, 0);
    std::thread echo([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        for (;;) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::close(c);
    });
    std::string error;
    DelayRelay relay(DelayOptions{1000000, 20000000, 7});
    ASSERT_TRUE(relay.Listen(0, 1, &error)) << error;
    ASSERT_TRUE(relay.Start({ntohs(a.sin_port)}, &error)) << error;
    const int fd = vek::test::Connect_Loopback(relay.Port(0));
    ASSERT_GE(fd, 0);
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        const char b = static_cast<char>(i);
        ASSERT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
        sent.push_back(b);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::shutdown(fd, SHUT_WR);
    const std::string back = Loopback_Until_Close(fd);
    ::close(fd);
    echo.join();
    ::close(listener);
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_EQ(back, sent);
    relay.Finish(1000000000);
}

// A hung-up terminal: the bytes before the hang-up reach the host, then the
// close; its serving has ended, so the next host finds its connection closed
// and the port closed after that.
TEST(DelayRelayTest, AHungUpTerminalsPortCloses) {
    TcpServer server = Tcp_Terminal({"hangup=1@online"});
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    DelayRelay relay(DelayOptions{5000000, 0, 1});
    ASSERT_TRUE(relay.Listen(0, 1, &error)) << error;
    ASSERT_TRUE(relay.Start({server.Port()}, &error)) << error;
    const int first = vek::test::Connect_Loopback(relay.Port(0));
    ASSERT_GE(first, 0);
    EXPECT_EQ(Ask_Loopback(first, 0x05), 0x06);
    EXPECT_EQ(Next_Loopback_Byte(first), -1);
    ::close(first);
    server.Wait();
    const int later = vek::test::Connect_Loopback(relay.Port(0));
    ASSERT_GE(later, 0);
    EXPECT_EQ(Next_Loopback_Byte(later), -1);
    ::close(later);
    EXPECT_EQ(vek::test::Connect_Loopback(relay.Port(0)), -1);
    relay.Finish(1000000000);
    server.Stop();
}

TEST(DelayRelayTest, PortsPastTheLastAreRefused) {
    DelayRelay relay(DelayOptions{1000000, 0, 1});
    std::string error;
    EXPECT_FALSE(relay.Listen(65534, 3, &error));
    EXPECT_EQ(error, "ports 65534 to 65536 go past 65535");
}

}  // namespace
