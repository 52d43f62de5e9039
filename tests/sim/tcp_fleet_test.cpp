// Many terminals behind loopback TCP ports in one process, as hosts see
// them: each answers from its own state, a fault on one leaves the others
// alone, and each keeps the pace of its own emulated line while the others
// answer too. Also the stepping of an answer that the fleet's loop plays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fault.h"
#include "line_clock.h"
#include "serving_thread.h"
#include "tcp_fleet.h"
#include "terminal.h"
#include "terminal_state.h"
#include "support/loopback.h"

namespace {

using vek::sim::TcpFleet;
using B = std::vector<std::uint8_t>;

constexpr int kWaitMs = 10000;


void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// n bytes from the server, fewer when it closed or went quiet.
B Read(int fd, std::size_t n) {
    B out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1) break;
        std::uint8_t buf[512];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// True when the server closed the connection (rather than staying quiet).
bool Closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    std::uint8_t b = 0;
    return ::recv(fd, &b, 1, 0) == 0;
}

B Bytes(const std::string& s) { return B(s.begin(), s.end()); }

vek::sim::Terminal Make_Terminal(const std::string& date, const std::vector<std::string>& faults = {}) {
    vek::sim::FaultPlan plan;
    for (const auto& f : faults) {
        std::string error;
        EXPECT_TRUE(vek::sim::Parse_Fault(f, plan, &error)) << error;
    }
    vek::sim::TerminalState state = vek::sim::Sample_State(2, 2);
    state.date = date;
    return vek::sim::Terminal(std::move(state), vek::sim::LineFormat{}, plan);
}

// Handshake, then "RD": ACK BEL ACK, the opener's and the command's ACK, and
// STX date ETX.
const std::string kHandshakeThenRd = "\x05UT\x05\x02RD\x03";
B Rd_Answer(const std::string& date) { return Bytes("\x06\x07\x06\x06\x06\x02" + date + "\x03"); }

TEST(TcpFleetTest, EveryTerminalAnswersFromItsOwnStateOneHostEach) {
    const std::vector<std::string> dates = {"01-01-20", "02-02-21", "03-03-22", "04-04-23"};
    std::vector<vek::sim::Terminal> terminals;
    for (const auto& d : dates) terminals.push_back(Make_Terminal(d));
    TcpFleet fleet(std::move(terminals), {.line_time = false, .once = false, .trace = {}, .workers = 2});
    std::string error;
    ASSERT_TRUE(fleet.Start(0, &error)) << error;
    ASSERT_EQ(fleet.Size(), 4u);
    std::vector<int> hosts;
    for (std::size_t i = 0; i < fleet.Size(); ++i) {
        EXPECT_EQ(fleet.Port_Name(i), "socket://127.0.0.1:" + std::to_string(fleet.Port(i)));
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(fleet.Port(i), fleet.Port(j));
        hosts.push_back(vek::test::Connect_Loopback(fleet.Port(i)));
        ASSERT_GE(hosts.back(), 0);
    }
    // Every host speaks before any reads: the answers do not mix.
    for (const int h : hosts) Send(h, kHandshakeThenRd);
    for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(Read(hosts[i], 15), Rd_Answer(dates[i])) << i;
    // A second host on terminal 0 is told it is busy and turned away; its
    // first host goes on.
    const int second = vek::test::Connect_Loopback(fleet.Port(0));
    ASSERT_GE(second, 0);
    EXPECT_EQ(Read(second, 42), Bytes("vek-sim: busy: another host is connected\r\n"));
    EXPECT_TRUE(Closed(second));
    ::close(second);
    Send(hosts[0], "\x05\x02RD\x03");
    EXPECT_EQ(Read(hosts[0], 12), Bytes("\x06\x06\x02" "01-01-20" "\x03"));
    // Closing and connecting again is the next session of that terminal only.
    ::close(hosts[0]);
    hosts[0] = vek::test::Connect_Loopback(fleet.Port(0));
    ASSERT_GE(hosts[0], 0);
    Send(hosts[0], "\x05");
    EXPECT_EQ(Read(hosts[0], 1), Bytes("\x06"));
    for (const int h : hosts) ::close(h);
    EXPECT_EQ(fleet.Sessions(0), 2);
    EXPECT_EQ(fleet.Sessions(1), 1);
    fleet.Stop();
    EXPECT_EQ(fleet.With_Terminal(2, [](vek::sim::Terminal& t) { return t.Commands(); }),
              std::vector<std::string>{"RD"});
}

// A hang-up ends that terminal's serving and closes its port; a fault's
// count is the terminal's own, and the others answer as before.
TEST(TcpFleetTest, AFaultOnOneTerminalLeavesTheOthersAlone) {
    std::vector<vek::sim::Terminal> terminals;
    terminals.push_back(Make_Terminal("01-01-20", {"nak@command:RD#1"}));
    terminals.push_back(Make_Terminal("02-02-21", {"hangup@command:RD"}));
    terminals.push_back(Make_Terminal("03-03-22", {"nak@command:RD#1"}));
    TcpFleet fleet(std::move(terminals));
    std::string error;
    ASSERT_TRUE(fleet.Start(0, &error)) << error;
    const int dropped = vek::test::Connect_Loopback(fleet.Port(1));
    ASSERT_GE(dropped, 0);
    Send(dropped, kHandshakeThenRd);
    EXPECT_EQ(Read(dropped, 4), Bytes("\x06\x07\x06\x06"));  // the opener's ACK, then the line drops
    EXPECT_TRUE(Closed(dropped));
    ::close(dropped);
    for (const std::size_t i : {0u, 2u}) {
        SCOPED_TRACE(i);
        const int host = vek::test::Connect_Loopback(fleet.Port(i));
        ASSERT_GE(host, 0);
        // Each terminal's first "RD" is refused: its own copy of the rule.
        Send(host, "\x05UT\x05\x02RD\x03");
        EXPECT_EQ(Read(host, 5), Bytes("\x06\x07\x06\x06\x15"));
        Send(host, "\x05\x02RD\x03");
        EXPECT_EQ(Read(host, 12), Bytes(std::string("\x06\x06\x02") + (i == 0 ? "01-01-20" : "03-03-22") + "\x03"));
        ::close(host);
    }
    EXPECT_EQ(fleet.Hang_Ups(0), 0);
    EXPECT_EQ(fleet.Hang_Ups(1), 1);
    EXPECT_EQ(fleet.Hang_Ups(2), 0);
    // The hung-up terminal's port is closed for later hosts; the others serve.
    int later = -1;
    for (int tries = 0; tries < 100 && (later = vek::test::Connect_Loopback(fleet.Port(1))) >= 0; ++tries) {
        ::close(later);
        ::usleep(20000);
    }
    EXPECT_EQ(later, -1);
    const int still = vek::test::Connect_Loopback(fleet.Port(2));
    ASSERT_GE(still, 0);
    Send(still, "\x05");
    EXPECT_EQ(Read(still, 1), Bytes("\x06"));
    ::close(still);
    fleet.Stop();
}

// Line time at 9600 baud, 8N1: 1.0417 ms a character. Four terminals send
// the 251-character status text at once, each no sooner than its own line
// lets it: 255 characters after the host's frame, whatever the others do.
TEST(TcpFleetTest, EveryTerminalKeepsTheTimeOfItsOwnLine) {
    constexpr std::size_t kCount = 4;
    std::vector<vek::sim::Terminal> terminals;
    for (std::size_t i = 0; i < kCount; ++i) terminals.push_back(Make_Terminal("01-01-20"));
    TcpFleet fleet(std::move(terminals), {.line_time = true, .once = false, .trace = {}, .workers = 1});
    std::string error;
    ASSERT_TRUE(fleet.Start(0, &error)) << error;
    std::vector<int> hosts;
    for (std::size_t i = 0; i < kCount; ++i) {
        hosts.push_back(vek::test::Connect_Loopback(fleet.Port(i)));
        ASSERT_GE(hosts.back(), 0);
        Send(hosts.back(), "\x05UT");
        EXPECT_EQ(Read(hosts.back(), 3), Bytes("\x06\x07\x06"));
    }
    const auto start = std::chrono::steady_clock::now();
    for (const int h : hosts) Send(h, "\x05\x02RX\x03");
    for (const int h : hosts) {
        const B answer = Read(h, 255);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(answer.size(), 255u);
        EXPECT_EQ(B(answer.begin(), answer.begin() + 3), Bytes("\x06\x06\x02"));
        EXPECT_EQ(answer.back(), 0x03);
        EXPECT_GE(took, std::chrono::nanoseconds(255 * 1041666));
    }
    for (const int h : hosts) ::close(h);
    fleet.Stop();
}

TEST(TcpFleetTest, RefusesPortsPastTheLastOne) {
    std::vector<vek::sim::Terminal> terminals;
    for (int i = 0; i < 3; ++i) terminals.push_back(Make_Terminal("01-01-20"));
    TcpFleet fleet(std::move(terminals));
    std::string error;
    EXPECT_FALSE(fleet.Start(65534, &error));
    EXPECT_NE(error.find("ports 65534 to 65536 go past 65535"), std::string::npos) << error;
}

// The steps of an answer: bytes held and handed over together, a pause, the
// bytes before a hang-up, each due when its line lets it.
TEST(ActionPlayerTest, StepsThroughBytesPausesAndAHangUp) {
    using vek::sim::Action;
    using Cue = vek::sim::ActionPlayer::Cue;
    const vek::sim::Actions actions = {Action::Byte(0x06), Action::Byte(0x07), Action::Delay(3), Action::Byte(0x15),
                                       Action::Hang_Up()};
    struct Step {
        Cue cue;
        std::int64_t at;
        std::int64_t spin;
        B held;
    };
    struct Case {
        const char* name;
        bool line_time;
        std::vector<Step> steps;
    };
    // A character of 1000 ns; the answer ready at 10000, the pause's end
    // seen 50 ns late.
    const std::vector<Case> cases = {
        {"no line time",
         false,
         {{Cue::Hand_Over, 0, 0, {0x06, 0x07}},
          {Cue::Pause, 10000 + 3000000, 0, {}},
          {Cue::Hand_Over, 0, 0, {0x15}},
          {Cue::Hung_Up, 0, 0, {}}}},
        {"line time",
         true,
         {{Cue::Hand_Over, 12000, 40000, {0x06, 0x07}},
          {Cue::Pause, 10000 + 3000000, 0, {}},
          {Cue::Hand_Over, 3011050, 40000, {0x15}},
          {Cue::Hung_Up, 0, 0, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vek::sim::LineClock clock(1000);
        vek::sim::ActionPlayer player(actions, c.line_time ? &clock : nullptr, 10000);
        std::int64_t now = 10000;
        for (const Step& want : c.steps) {
            const vek::sim::ActionPlayer::Step got = player.Next(now);
            EXPECT_EQ(got.cue, want.cue);
            if (want.cue == Cue::Hand_Over || want.cue == Cue::Pause) {
                EXPECT_EQ(got.at, want.at);
                EXPECT_EQ(got.spin, want.spin);
            }
            if (want.cue == Cue::Hand_Over) {
                EXPECT_EQ(player.Held().Bytes(), want.held);
            }
            if (got.cue == Cue::Pause) now = got.at + 50;
        }
    }
}

}  // namespace
