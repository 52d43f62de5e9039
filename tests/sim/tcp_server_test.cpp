// The terminal behind a loopback TCP port, as a host sees it: one
// connection at a time, every new connection a new session, and a hang-up
// fault ending only the connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "tcp_fleet.h"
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

using vek::sim::TcpServer;

TEST(TcpServerTest, OneHostAtATimeEachConnectionASession) {
    TcpServer server = Tcp_Terminal();
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    EXPECT_EQ(server.Port_Name(), "socket://127.0.0.1:" + std::to_string(server.Port()));
    const int first = vek::test::Connect_Loopback(server.Port());
    ASSERT_GE(first, 0);
    EXPECT_EQ(Ask_Loopback(first, 0x05), 0x06);  // ENQ -> ACK
    // A second host is told it is busy and turned away while the first is
    // connected.
    const int second = vek::test::Connect_Loopback(server.Port());
    ASSERT_GE(second, 0);
    const std::string told = Loopback_Until_Close(second);
    EXPECT_EQ(told, "vek-sim: busy: another host is connected\r\n");
    EXPECT_EQ(Next_Loopback_Byte(second), -1);
    ::close(second);
    EXPECT_EQ(Ask_Loopback(first, 'U'), 0x07);  // the first conversation goes on
    ::close(first);
    // Connecting again at once is the next session.
    const int third = vek::test::Connect_Loopback(server.Port());
    ASSERT_GE(third, 0);
    EXPECT_EQ(Ask_Loopback(third, 0x05), 0x06);
    ::close(third);
    EXPECT_GE(server.Sessions(), 2);
    server.Stop();
}

// However a port is served (one terminal on --tcp, or a terminal of a
// fleet), a second host is told the port is busy before it is closed, and
// the first host's conversation goes on.
TEST(TcpServerTest, ASecondHostIsToldThePortIsBusy) {
    struct Served {
        std::function<void()> stop;
        std::uint16_t port = 0;
    };
    const struct {
        const char* how;
        std::function<Served()> start;
    } cases[] = {
        {"one terminal",
         [] {
             auto server = std::make_shared<TcpServer>(
                 vek::sim::Terminal(vek::sim::Sample_State(2, 2), vek::sim::LineFormat{}, vek::sim::FaultPlan{}));
             std::string error;
             EXPECT_TRUE(server->Start(0, &error)) << error;
             return Served{[server] { server->Stop(); }, server->Port()};
         }},
        {"a terminal of a fleet",
         [] {
             std::vector<vek::sim::Terminal> terminals;
             for (int i = 0; i < 2; ++i) {
                 terminals.emplace_back(vek::sim::Sample_State(2, 2), vek::sim::LineFormat{}, vek::sim::FaultPlan{});
             }
             auto fleet = std::make_shared<vek::sim::TcpFleet>(std::move(terminals));
             std::string error;
             EXPECT_TRUE(fleet->Start(0, &error)) << error;
             return Served{[fleet] { fleet->Stop(); }, fleet->Port(1)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const Served served = c.start();
        ASSERT_NE(served.port, 0);
        const int first = vek::test::Connect_Loopback(served.port);
        ASSERT_GE(first, 0);
        EXPECT_EQ(Ask_Loopback(first, 0x05), 0x06);  // ENQ -> ACK
        const int second = vek::test::Connect_Loopback(served.port);
        ASSERT_GE(second, 0);
        const std::string told = Loopback_Until_Close(second);
        EXPECT_EQ(told, "vek-sim: busy: another host is connected\r\n");
        ::close(second);
        EXPECT_EQ(Ask_Loopback(first, 'U'), 0x07);
        ::close(first);
        served.stop();
    }
}

// A hung-up terminal is a dead line: the connection closes after the bytes
// the fault lets out, and later hosts find the port closed.
TEST(TcpServerTest, HangUpClosesTheConnectionAndTheServer) {
    TcpServer server = Tcp_Terminal({"hangup=1@online"});
    std::string error;
    ASSERT_TRUE(server.Start(0, &error)) << error;
    const int first = vek::test::Connect_Loopback(server.Port());
    ASSERT_GE(first, 0);
    EXPECT_EQ(Ask_Loopback(first, 0x05), 0x06);
    EXPECT_EQ(Next_Loopback_Byte(first), -1);
    ::close(first);
    server.Wait();
    EXPECT_EQ(server.Hang_Ups(), 1);
    EXPECT_EQ(vek::test::Connect_Loopback(server.Port()), -1);
    server.Stop();
}

TEST(TcpServerTest, RefusesAMultiDropLine) {
    std::vector<vek::sim::Terminal> terminals;
    terminals.emplace_back(vek::sim::Sample_State(1, 1), vek::sim::LineFormat{}, vek::sim::FaultPlan{});
    TcpServer server(vek::sim::TerminalLine::Multi_Drop(std::move(terminals)));
    std::string error;
    EXPECT_FALSE(server.Start(0, &error));
    EXPECT_NE(error.find("parity"), std::string::npos) << error;
}

}  // namespace
