// The library over network ports: uploads and downloads byte for byte over
// socket:// to the simulated terminal's own TCP port and through a real
// ser2net, raw and RFC 2217, beside the direct pseudo-terminal; line
// settings set over RFC 2217 reaching the pty; a dropped connection failing
// at once; a connect that gets no answer bounded by the wait time; multi-
// drop refusing a raw port; a text reply that trickles ended by its bound.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty_server.h"
#include "support/eventually.h"
#include "support/library_reset.h"
#include "support/loopback.h"
#include "support/samples.h"
#include "support/ser2net.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "support/upload_expect.h"
#include "task_text.h"
#include "tcp_server.h"
#include "terminal.h"
#include "terminal_state.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

using Clock = std::chrono::steady_clock;

double Ms_Since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

enum class Path { Pty, SimTcp, Ser2netRaw, Ser2netRfc2217 };
const char* Path_Name(Path p) {
    switch (p) {
        case Path::Pty: return "Pty";
        case Path::SimTcp: return "SimTcp";
        case Path::Ser2netRaw: return "Ser2netRaw";
        case Path::Ser2netRfc2217: return "Ser2netRfc2217";
    }
    return "";
}

// The simulated terminal reached one way: its own pty, its own TCP port,
// or a pty behind ser2net.
class Reach {
public:
    Reach(Path path, sim::TerminalState state) {
        std::string error;
        if (path == Path::SimTcp) {
            tcp_ = std::make_unique<sim::TcpServer>(sim::Terminal(std::move(state), sim::LineFormat{}, sim::FaultPlan{}));
            ok_ = tcp_->Start(0, &error);
            port_ = tcp_->Port_Name();
        } else {
            pty_ = std::make_unique<SimTerminal>(SimSetup{std::move(state)});
            ok_ = pty_->Started();
            port_ = pty_->Path();
            if (ok_ && path != Path::Pty) {
                const bool rfc = path == Path::Ser2netRfc2217;
                ser2net_ = std::make_unique<Ser2net>(pty_->Path(), rfc);
                if (!ser2net_->Installed()) {
                    skip_ = "ser2net is not installed (Debian package ser2net): the device server tests are skipped";
                    return;
                }
                ok_ = ser2net_->Ready();
                error = "ser2net did not start: " + ser2net_->Log();
                port_ = std::string(rfc ? "rfc2217://" : "socket://") + "127.0.0.1:" + std::to_string(ser2net_->Port());
            }
        }
        EXPECT_TRUE(ok_) << error;
    }
    ~Reach() {
        ser2net_.reset();
        if (tcp_) tcp_->Stop();
        if (pty_) pty_->Stop();
    }
    bool Ok() const { return ok_ && skip_.empty(); }
    const std::string& Skip() const { return skip_; }
    const std::string& Port() const { return port_; }
    sim::PtyServer* Pty() { return pty_ ? &pty_->Server() : nullptr; }
    sim::TcpServer* Tcp() { return tcp_.get(); }
    sim::TerminalState State() {
        auto get = [](sim::Terminal& t) { return t.State(); };
        return tcp_ ? tcp_->With_Terminal(get) : pty_->Server().With_Terminal(get);
    }

private:
    std::unique_ptr<SimTerminal> pty_;
    std::unique_ptr<sim::TcpServer> tcp_;
    std::unique_ptr<Ser2net> ser2net_;
    std::string port_;
    std::string skip_;
    bool ok_ = false;
};

class NetPathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override { Reset_Test_Library(); }
    void Open(Reach& r, std::uint32_t wait_ms) {
        ASSERT_EQ(VEK_Remot_Set_Comm(r.Port().c_str(), 9600, 8, 0, 0), 1) << r.Port() << ": " << VEK_System_Error_Message();
        VEK_Remot_Open_Comm();
        ASSERT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
        ASSERT_EQ(VEK_Wait_Time(wait_ms), 1);
    }
    TempFolder folder_;
};

#define START_REACH(name, state)                        \
    Reach name(GetParam(), state);                      \
    if (!name.Skip().empty()) GTEST_SKIP() << name.Skip(); \
    ASSERT_TRUE(name.Ok())

TEST_P(NetPathTest, UploadArrivesByteForByte) {
    START_REACH(reach, sim::Sample_State(400, 6));
    Open(reach, 300);
    folder_.Write("UPLOAD.SET", "';'\nCRLF\nYes\n");
    const auto start = Clock::now();
    EXPECT_EQ(VEK_Upload_File("0", "out.csv"), 1) << VEK_System_Error_Message();
    const double ms = Ms_Since(start);
    const sim::DataFile file = reach.State().files[0];
    EXPECT_EQ(folder_.Read("out.csv"), Expected_Output(file, {";", "\r\n", true}));
    // The upload ends on one wait time of silence; the rest is turnaround.
    std::printf("[ figures ] upload of 400 records x 6 fields over %s: %.0f ms, %.3f ms per field answered\n",
                Path_Name(GetParam()), ms, (ms - 300.0) / (400 * 6 + 1));
    RecordProperty("upload_ms", static_cast<int>(ms));
}

TEST_P(NetPathTest, DownloadArrivesByteForByte) {
    START_REACH(reach, sim::Sample_State(4, 2));
    Open(reach, 300);
    const auto start = Clock::now();
    EXPECT_EQ(VEK_Download_File(Sample_Path("full.tsk").c_str()), 1) << VEK_System_Error_Message();
    const double ms = Ms_Since(start);
    EXPECT_EQ(sim::Task_File_Text(reach.State()), Read_Whole(Sample_Path("full.tsk")));
    std::printf("[ figures ] download of full.tsk over %s: %.0f ms\n", Path_Name(GetParam()), ms);
    RecordProperty("download_ms", static_cast<int>(ms));
}

INSTANTIATE_TEST_SUITE_P(Paths, NetPathTest,
                         ::testing::Values(Path::Pty, Path::SimTcp, Path::Ser2netRaw, Path::Ser2netRfc2217),
                         [](const auto& info) { return std::string(Path_Name(info.param)); });

class NetPortTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override { Reset_Test_Library(); }
};

// Baud rate, stop bits and mark / space parity asked for over RFC 2217 are
// the pty's settings, as its master sees them.
TEST_F(NetPortTest, Rfc2217SettingsReachThePty) {
    Reach reach(Path::Ser2netRfc2217, sim::Sample_State(1, 1));
    if (!reach.Skip().empty()) GTEST_SKIP() << reach.Skip();
    ASSERT_TRUE(reach.Ok());
    struct Case {
        int baud, stop_bits, parity;
        bool two_stop, odd, stick;
    };
    const Case cases[] = {
        {19200, 2, 3, true, true, true},    // mark
        {38400, 0, 4, false, false, true},  // space
        {4800, 2, 1, true, true, false},    // odd (ser2net applies one and a half stop bits as one)
        {115200, 0, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(VEK_Remot_Set_Comm(reach.Port().c_str(), c.baud, 8, c.stop_bits, c.parity), 1);
        VEK_Remot_Open_Comm();
        ASSERT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
        sim::HostLine line;
        EXPECT_TRUE(Eventually([&] {
            return reach.Pty()->Host_Line_Settings(&line) && line.baud == static_cast<std::uint32_t>(c.baud) &&
                   line.two_stop_bits == c.two_stop && line.parity_odd == c.odd && line.parity_stick == c.stick;
        })) << "baud " << line.baud << " two stop " << line.two_stop_bits << " odd " << line.parity_odd << " stick "
            << line.parity_stick;
        VEK_Remot_Close_Comm();
    }
}

// The server going away is a device lost: the next exchange fails at once,
// even with reads that have no time-out.
TEST_F(NetPortTest, DroppedConnectionFailsAtOnceNeverHangs) {
    Reach reach(Path::SimTcp, sim::Sample_State(1, 1));
    ASSERT_TRUE(reach.Ok());
    ASSERT_EQ(VEK_Remot_Set_Comm(reach.Port().c_str(), 9600, 8, 0, 0), 1);
    VEK_Remot_Open_Comm();
    ASSERT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
    ASSERT_EQ(VEK_Wait_Time(0), 1);  // no limit: only the lost connection can end a read
    ASSERT_EQ(VEK_Remot_Online(), 1);
    reach.Tcp()->Stop();
    const auto start = Clock::now();
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_LT(Ms_Since(start), 3000.0);
    EXPECT_NE(VEK_Get_Last_Error(), VEK_ERR_NONE);
    VEK_Remot_Close_Comm();
}

// A server whose queue of connections is full never answers the connect:
// the settings test gives up after the wait time, not the system's minutes.
TEST_F(NetPortTest, UnansweredConnectGivesUpAfterTheWaitTime) {
    sockaddr_in a{};
    const int listener = vek::test::Loopback_Listener(0, &a);
    ASSERT_GE(listener, 0);
    // Fill the queue with connections nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    const std::string name = "socket://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ASSERT_EQ(VEK_Wait_Time(400), 1);
    const auto start = Clock::now();
    EXPECT_EQ(VEK_Remot_Set_Comm(name.c_str(), 9600, 8, 0, 0), 0);
    const double ms = Ms_Since(start);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_GE(ms, 300.0);
    EXPECT_LT(ms, 3000.0);
    for (int f : fillers) ::close(f);
    ::close(listener);
}

// A server that answers the handshake and the command, then sends its
// reply a byte every 2 ms (well within the wait time of 20 ms) and never
// ETX: the reply is given up 256 wait times (5120 ms) after its STX, with
// -4, and the terminal still gets its ACK. The server gives up after 15 s.
TEST_F(NetPortTest, TricklingTextReplyEndsAtItsTimeBound) {
    sockaddr_in a{};
    const int listener = vek::test::Loopback_Listener(4, &a);
    ASSERT_GE(listener, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> acked{false};
    // A loaded machine can hold the server back past the wait time: then
    // the reply rightly ends early, as silence.
    std::atomic<double> longest_gap{0.0};
    std::thread server([&] {
        // The settings test connects and leaves at once; the open stays.
        for (int connections = 0; connections < 2 && !stop; ++connections) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            const int one = 1;  // each byte on its way at once, as a terminal's would be
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto read_byte = [&](std::uint8_t* b) { return ::recv(fd, b, 1, 0) == 1; };
            auto answer = [&](std::size_t count, std::uint8_t reply) {
                std::uint8_t b = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    if (!read_byte(&b)) return false;
                }
                return ::send(fd, &reply, 1, MSG_NOSIGNAL) == 1;
            };
            // ENQ, 'U', 'T'; then the frame: ENQ, STX 'R' 'X' ETX.
            if (answer(1, 0x06) && answer(1, 0x07) && answer(1, 0x06) && answer(1, 0x06) && answer(4, 0x06)) {
                const std::uint8_t stx = 0x02;
                (void)::send(fd, &stx, 1, MSG_NOSIGNAL);
                const auto t0 = Clock::now();
                auto last = t0;
                while (!stop && Ms_Since(t0) < 15000.0) {
                    const std::uint8_t z = 'Z';
                    if (::send(fd, &z, 1, MSG_NOSIGNAL) != 1) break;
                    const auto now = Clock::now();
                    const double gap = std::chrono::duration<double, std::milli>(now - last).count();
                    if (!acked && gap > longest_gap.load()) longest_gap = gap;
                    last = now;
                    std::uint8_t b = 0;
                    if (::recv(fd, &b, 1, MSG_DONTWAIT) == 1 && b == 0x06) {
                        acked = true;
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                stop = true;
            }
            ::close(fd);
        }
    });
    const std::string name = "socket://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // No ASSERT before the server is joined below.
    EXPECT_EQ(VEK_Wait_Time(20), 1);
    EXPECT_EQ(VEK_Remot_Set_Comm(name.c_str(), 9600, 8, 0, 0), 1);
    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
    EXPECT_EQ(VEK_Remot_Online(), 1);
    char reply[256];
    const auto start = Clock::now();
    EXPECT_EQ(VEK_Get_Data("RX", reply), 0);
    const double ms = Ms_Since(start);
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    EXPECT_LT(ms, 10000.0);
    EXPECT_TRUE(Eventually([&] { return acked.load(); }));
    if (longest_gap.load() < 10.0) {
        EXPECT_GE(ms, 5100.0) << "the longest gap between bytes was " << longest_gap.load();
    }
    stop = true;
    VEK_Remot_Close_Comm();
    ::shutdown(listener, SHUT_RDWR);  // an accept still waiting returns
    server.join();
    ::close(listener);
}

// A raw TCP port carries no parity: the multi-drop functions refuse it and
// send nothing.
TEST_F(NetPortTest, MultiDropRefusesARawPort) {
    Reach reach(Path::SimTcp, sim::Sample_State(1, 1));
    ASSERT_TRUE(reach.Ok());
    ASSERT_EQ(VEK_Rs485_Set_Comm(reach.Port().c_str(), 9600, 8, 0, 0), 1);
    EXPECT_EQ(VEK_Rs485_MDropStart(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    char id[] = "A1";
    EXPECT_EQ(VEK_Rs485_CheckID(id), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_TRUE(reach.Tcp()->With_Terminal([](sim::Terminal& t) { return t.Commands().empty(); }));
}

}  // namespace
}  // namespace vek::test
