// The network backend through its device table against a scripted server on
// a loopback socket: the exact bytes it sends (the Telnet greeting, the flush,
// the line settings, the control lines, data with IAC escaped), what it makes
// of the server's stream (escaped data, line state reports, negotiation to
// answer, all split across packets), the read time-outs, and the end of the
// connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/library_reset.h"
#include "context/context.h"
#include "device/device.h"
#include "support/eventually.h"
#include "support/loopback.h"

namespace vek::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253, DONT = 254;

// Accepts one connection and records every byte it receives.
class ScriptedServer {
public:
    ScriptedServer() {
        sockaddr_in a{};
        listener_ = vek::test::Loopback_Listener(1, &a);
        EXPECT_GE(listener_, 0);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        Hang_Up();
        ::close(listener_);
    }
    std::string Name(const char* scheme) const { return std::string(scheme) + "127.0.0.1:" + std::to_string(port_); }
    Bytes Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    void Forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        got_.clear();
    }
    // Waits until exactly `want` has arrived since the last Forget.
    bool Got(const Bytes& want) {
        return Eventually([&] { return Received().size() >= want.size(); }) && Received() == want;
    }
    void Send(const Bytes& b) {
        ASSERT_TRUE(Eventually([&] { return conn_ >= 0; }));
        ASSERT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    void Hang_Up() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }

private:
    void Run() {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) <= 0) {
        }
        if (stop_) return;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        while (!stop_) {
            const int fd = conn_;
            if (fd < 0) return;
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 20) <= 0) continue;
            std::uint8_t buf[256];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            got_.insert(got_.end(), buf, buf + n);
        }
    }
    int listener_ = -1;
    std::atomic<int> conn_{-1};
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    Bytes got_;
};

class NetDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override {
        if (d_ != nullptr) ops().close(d_);
        Reset_Test_Library();
    }
    const dev::DeviceOps& ops() { return dev::Net_Ops(); }
    dev::Device* d_ = nullptr;
};

TEST_F(NetDeviceTest, Rfc2217SendsExactlyWhatTheLineNeeds) {
    ScriptedServer server;
    d_ = ops().open(server.Name("rfc2217://").c_str(), 2000);
    ASSERT_NE(d_, nullptr);
    EXPECT_TRUE(ops().carries_parity(d_));
    // The greeting, then the purge of what the server holds from the line.
    EXPECT_TRUE(server.Got({IAC, WILL, 44, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3,  //
                            IAC, SB, 44, 12, 1, IAC, SE}));
    server.Forget();

    dev::LineSettings s;
    s.baud = 19200;
    s.data_bits = 7;
    s.stop_bits = 2;
    s.parity = 3;  // mark
    ASSERT_EQ(ops().configure(d_, s), dev::ConfigureStep::Ok);
    ops().control_lines(d_, true, false);
    EXPECT_TRUE(server.Got({IAC, SB, 44, 1, 0x00, 0x00, 0x4B, 0x00, IAC, SE,  //
                            IAC, SB, 44, 2, 7, IAC, SE,                       //
                            IAC, SB, 44, 3, 4, IAC, SE,                       // mark: our 3 + 1
                            IAC, SB, 44, 4, 2, IAC, SE,                       // two stop bits
                            IAC, SB, 44, 10, 0x0E, IAC, SE,                   //
                            IAC, SB, 44, 5, 8, IAC, SE,                       // DTR on
                            IAC, SB, 44, 5, 12, IAC, SE}));                   // RTS off
    server.Forget();

    const Bytes frame = {0x02, 0xFF, 'R', 0xFF, 0x03};
    ASSERT_TRUE(ops().write(d_, frame.data(), frame.size()));
    EXPECT_TRUE(server.Got({0x02, 0xFF, 0xFF, 'R', 0xFF, 0xFF, 0x03}));
}

TEST_F(NetDeviceTest, Rfc2217TakesTheServersStreamApartAcrossPackets) {
    ScriptedServer server;
    d_ = ops().open(server.Name("rfc2217://").c_str(), 2000);
    ASSERT_NE(d_, nullptr);
    ASSERT_TRUE(server.Got({IAC, WILL, 44, IAC, WILL, 0, IAC, WILL, 3, IAC, DO, 0, IAC, DO, 3,  //
                            IAC, SB, 44, 12, 1, IAC, SE}));
    server.Forget();
    ASSERT_EQ(ops().set_timeouts(d_, dev::Timeouts{2000, 10, 2000}), dev::TimeoutsStep::Ok);
    // An echo offer (refused), a parity error report cut in the middle of
    // its subnegotiation, and data with an escaped 0xFF cut after its IAC.
    server.Send({IAC, WILL, 1, 'A', IAC, SB, 44});
    // The pauses only put the pieces in packets of their own.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.Send({106, 0x04, IAC, SE, 'B', IAC});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.Send({IAC, 'C'});
    });
    std::uint8_t buf[4] = {};
    std::size_t got = 0;
    std::size_t total = 0;
    while (total < 4) {
        ASSERT_TRUE(ops().read(d_, buf + total, 4 - total, 0, &got));
        ASSERT_GT(got, 0u);
        total += got;
    }
    later.join();
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{'A', 'B', 0xFF, 'C'}));
    unsigned errors = 0;
    ASSERT_TRUE(ops().line_errors(d_, &errors));
    EXPECT_EQ(errors & dev::ERR_RX_PARITY, dev::ERR_RX_PARITY);
    ASSERT_TRUE(ops().line_errors(d_, &errors));
    EXPECT_EQ(errors, 0u) << "reported once";
    EXPECT_TRUE(server.Got({IAC, DONT, 1}));
}

TEST_F(NetDeviceTest, RawCarriesBytesUnchangedAndNoParity) {
    ScriptedServer server;
    d_ = ops().open(server.Name("socket://").c_str(), 2000);
    ASSERT_NE(d_, nullptr);
    EXPECT_FALSE(ops().carries_parity(d_));
    dev::LineSettings s;
    ASSERT_EQ(ops().configure(d_, s), dev::ConfigureStep::Ok);
    ops().control_lines(d_, true, true);
    const Bytes frame = {0x02, 0xFF, 0xFA, 0x03};
    ASSERT_TRUE(ops().write(d_, frame.data(), frame.size()));
    EXPECT_TRUE(server.Got(frame)) << "nothing but the data";
    server.Send({0xFF, 0xFF, 0x06});
    ASSERT_EQ(ops().set_timeouts(d_, dev::Timeouts{500, 10, 500}), dev::TimeoutsStep::Ok);
    std::uint8_t buf[3] = {};
    std::size_t got = 0;
    ASSERT_TRUE(Eventually([&] {
        std::size_t n = 0;
        if (!ops().read(d_, buf + got, 3 - got, 0, &n)) return true;
        got += n;
        return got == 3;
    }));
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0xFF, 0xFF, 0x06}));
}

TEST_F(NetDeviceTest, ReadsFollowTheTimeOutRuleAndEndWithTheConnection) {
    ScriptedServer server;
    d_ = ops().open(server.Name("socket://").c_str(), 2000);
    ASSERT_NE(d_, nullptr);
    std::uint8_t b = 0;
    std::size_t got = 0;
    // Wait time 1500: a single-byte read waits 10 + 1490 ms.
    ASSERT_EQ(ops().set_timeouts(d_, dev::Timeouts{1500, 10, 1490}), dev::TimeoutsStep::Ok);
    auto start = Clock::now();
    EXPECT_TRUE(ops().read(d_, &b, 1, 0, &got));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(got, 0u);
    EXPECT_GE(waited, 1490);
    EXPECT_LT(waited, 2900);  // not twice the wait
    // "Return at once": nothing waiting, nothing waited for (the wait time
    // above still in force would show).
    ASSERT_EQ(ops().set_timeouts(d_, dev::Timeouts{0xFFFFFFFFu, 0, 0}), dev::TimeoutsStep::Ok);
    start = Clock::now();
    EXPECT_TRUE(ops().read(d_, &b, 1, 0, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1000);
    // No limit at all: only the server going away ends the read, and then
    // it fails at once.
    ASSERT_EQ(ops().set_timeouts(d_, dev::Timeouts{0, 0, 0}), dev::TimeoutsStep::Ok);
    std::thread hang_up([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.Hang_Up();
    });
    start = Clock::now();
    EXPECT_FALSE(ops().read(d_, &b, 1, 0, &got));
    hang_up.join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
}

}  // namespace
}  // namespace vek::test
