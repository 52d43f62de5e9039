// The library's handshake and frames against the simulated terminal over a
// real pseudo-terminal, with each kind of injected fault.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <memory>
#include <string>

#include "memory_peer.h"
#include "link/serial_port.h"
#include "device/memory/memory_device.h"
#include "protocol/frames.h"
#include "support/sim_fixture.h"
#include "support/temp_folder.h"
#include "terminal.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

class SimLinkTest : public SimE2eTest<> {
protected:
    // Starts the terminal with the given faults and opens the port on it.
    void Start(const std::vector<std::string>& faults = {}, int data_bits = 8, std::uint32_t wait_ms = 300,
               std::size_t records = 3) {
        SimSetup setup;
        setup.state = sim::Sample_State(records, 2);
        for (std::size_t i = 0; i < 17; ++i) setup.state.settings[i] = static_cast<std::uint8_t>(0xA0 + i);
        setup.faults = faults;
        setup.data_bits = data_bits;
        SimE2eTest::Start(std::move(setup), wait_ms);
    }
    // A command that needs the terminal online is refused with -7.
    static void Expect_Not_Online() {
        char text[256];
        EXPECT_EQ(VEK_Get_Data("RD", text), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_NOT_ONLINE);
    }
};

TEST_F(SimLinkTest, HandshakeCommandsRepliesAndBlocks) {
    Start();
    ASSERT_EQ(VEK_Remot_Online(), 1);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_TRUE(term().Online());
    // A new handshake while online is accepted.
    ASSERT_EQ(VEK_Remot_Online(), 1);

    // Command frame and text reply.
    ASSERT_EQ(Send_Command("CT12:34:56"), 1);
    ASSERT_EQ(Send_Command("RT"), 1);
    char reply[256];
    ASSERT_EQ(Read_Text_Reply(reply), 1);
    EXPECT_STREQ(reply, "12:34:56");

    // An unknown command is refused.
    EXPECT_EQ(Send_Command("QQ"), 0);

    // Counted block from the terminal: the settings.
    ASSERT_EQ(Send_Command("RC"), 1);
    std::uint8_t block[256];
    std::size_t len = 0;
    ASSERT_EQ(Read_Counted_Block(block, sizeof block, &len), 1);
    ASSERT_EQ(len, 17u);
    EXPECT_EQ(block[0], 0xA0);
    EXPECT_EQ(block[16], 0xB0);
    Send_Byte(0x06);

    // Counted block to the terminal: new settings.
    Bytes settings(17, 0x5A);
    ASSERT_EQ(Send_Command("BF"), 1);
    ASSERT_EQ(Send_Counted_Block(settings.data(), settings.size()), 1);

    ASSERT_EQ(VEK_Remot_Offline(), 1);
    VEK_Remot_Close_Comm();
    term().Stop();
    const sim::TerminalState state = term().State();
    EXPECT_EQ(state.settings[0], 0x5A);
    EXPECT_EQ(state.time, "12:34:56");
}

TEST_F(SimLinkTest, SevenBitLineUsesSevenBitChecksums) {
    Start({}, 7);
    ASSERT_EQ(VEK_Remot_Online(), 1);
    Bytes settings(17, 0x7F);  // 17 * 0x7F = 0x86F: the 7-bit sum differs from the 8-bit one
    ASSERT_EQ(Send_Command("BF"), 1);
    EXPECT_EQ(Send_Counted_Block(settings.data(), settings.size()), 1);
    ASSERT_EQ(Send_Command("RC"), 1);
    std::uint8_t block[256];
    EXPECT_EQ(Read_Counted_Block(block), 1);
    Send_Byte(0x06);
    EXPECT_EQ(block[0], 0x7F);
}

TEST_F(SimLinkTest, PortReopenedBetweenSessionsKeepsServing) {
    Start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VEK_Remot_Online(), 1) << i;
        VEK_Remot_Offline();
        VEK_Remot_Close_Comm();
        // The library's settings test opens and closes the port as well.
        term().Open_Port(300);
    }
}

TEST_F(SimLinkTest, HandshakeFaults) {
    struct Case {
        const char* fault;
        int error;
    };
    const Case cases[] = {{"silent@online:enq", -4}, {"silent@online:t", -4}, {"wrongbyte@online:enq", -6},
                          {"nak@online:u", -6},    {"slow=900@online:u", -4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Fresh();
        Start({c.fault});
        EXPECT_EQ(VEK_Remot_Online(), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        Expect_Not_Online();
    }
}

TEST_F(SimLinkTest, FrameFaults) {
    Start({"nak@command:RT", "silent@command:RD", "badsum@reply:RC", "truncate=5@reply:RC#2",
           "truncate=3@reply:RS", "slow=900@opener#6"});
    ASSERT_EQ(VEK_Remot_Online(), 1);
    char reply[256];
    std::uint8_t block[256];

    EXPECT_EQ(Send_Command("RT"), 0);  // NAK: refused, no code
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(Send_Command("RD"), 0);  // silence after ETX
    EXPECT_EQ(VEK_Get_Last_Error(), -4);

    ASSERT_EQ(Send_Command("RC"), 1);
    EXPECT_EQ(Read_Counted_Block(block), 0);  // wrong checksum: no code
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    Send_Byte(0x05);
    ASSERT_EQ(Send_Command("RC"), 1);
    EXPECT_EQ(Read_Counted_Block(block), 0);  // cut short
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    Send_Byte(0x05);

    ASSERT_EQ(Send_Command("RS"), 1);
    EXPECT_EQ(Read_Text_Reply(reply), 0);  // no ETX
    EXPECT_EQ(VEK_Get_Last_Error(), -4);

    EXPECT_EQ(Send_Command("RT"), 0);  // slow answer to the opener (the sixth frame)
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
}

TEST_F(SimLinkTest, HangUpIsSilenceAndNothingHangs) {
    Start({"hangup=2@reply:RD"}, 8, 0);  // wait time 0: only the hang-up ends the read
    ASSERT_EQ(VEK_Remot_Online(), 1);
    ASSERT_EQ(Send_Command("RD"), 1);
    char reply[256];
    EXPECT_EQ(Read_Text_Reply(reply), 0);
    // The silence (-4), then the ACK that cannot reach a line that is gone.
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
    EXPECT_TRUE(term().Server().Wait_For(std::chrono::milliseconds(5000)));
    EXPECT_TRUE(term().Server().Hung_Up());
    EXPECT_EQ(Send_Command("RT"), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
}

TEST_F(SimLinkTest, HeldRecordsShowInTheStatus) {
    Start({"hold=4"}, 8, 300, 0);
    ASSERT_EQ(VEK_Remot_Online(), 1);
    ASSERT_EQ(Send_Command("RX"), 1);
    char reply[256];
    ASSERT_EQ(Read_Text_Reply(reply), 1);
    ASSERT_GE(std::strlen(reply), 16u);
    EXPECT_EQ(std::string(reply + 8, 5), "00004");
}

// A pty cannot carry a parity error, so this one runs the simulator behind
// the in-memory device.
TEST_F(SimLinkTest, ParityErrorFromTheTerminalIsReportedByTheNextHandshake) {
    sim::FaultPlan plan;
    std::string error;
    ASSERT_TRUE(sim::Parse_Fault("parity=1@reply:RD", plan, &error)) << error;
    sim::MemoryPeer peer(sim::Terminal(sim::Sample_State(1, 1), {}, plan));
    mem::Device().Set_Peer(&peer);
    ASSERT_EQ(VEK_Remot_Set_Comm("mem:sim", 9600, 8, 0, 0), 1);
    VEK_Remot_Open_Comm();
    ASSERT_EQ(VEK_Remot_Online(), 1);
    ASSERT_EQ(Send_Command("CD31-12-26"), 1);
    ASSERT_EQ(Send_Command("RD"), 1);
    char reply[256];
    ASSERT_EQ(Read_Text_Reply(reply), 1);
    EXPECT_STREQ(reply, "31-12-26");  // the byte arrives all the same
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    VEK_Remot_Offline();
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -5);
    // Online all the same: a command that needs it goes through.
    EXPECT_EQ(VEK_Get_Data("RD", reply), 1);
    EXPECT_STREQ(reply, "31-12-26");
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(VEK_Remot_Online(), 1);
    VEK_Remot_Close_Comm();
    mem::Device().Reset();
}

#ifdef VEK_SIM_EXE
// vek-sim --once started with these arguments (and shell redirections): the
// path it prints when ready, and its end bounded, so a session end it misses
// fails the test instead of hanging it.
class OnceSim {
public:
    explicit OnceSim(const std::string& tail) {
        // The shell's pid is the program's after exec: the one to stop.
        const std::string cmd = "echo $$; exec " + std::string(VEK_SIM_EXE) + " --no-line-time --once" + tail;
        sim_ = ::popen(cmd.c_str(), "r");
        if (sim_ == nullptr) return;
        pid_ = static_cast<pid_t>(std::atol(Line().c_str()));
        path_ = Line();
    }
    ~OnceSim() {
        if (sim_ != nullptr) Finish(0);
    }
    OnceSim(const OnceSim&) = delete;
    OnceSim& operator=(const OnceSim&) = delete;

    // Empty when the program did not start or print it.
    const std::string& Path() const { return path_; }
    // Its exit status once its output ends, within wait_s seconds; -1 (it is
    // killed) when it goes on past that.
    int Finish(int wait_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
        bool ended = false;
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{::fileno(sim_), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[256];
            ended = ::read(::fileno(sim_), buf, sizeof buf) <= 0;
        }
        if (!ended && pid_ > 0) ::kill(pid_, SIGKILL);
        const int st = ::pclose(sim_);
        sim_ = nullptr;
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    std::string Line() {
        char line[512] = {};
        if (std::fgets(line, sizeof line, sim_) == nullptr) return {};
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    FILE* sim_ = nullptr;
    pid_t pid_ = -1;
    std::string path_;
};
#endif

TEST_F(SimLinkTest, VekSimProgramPrintsItsPathAndServes) {
#ifndef VEK_SIM_EXE
    GTEST_SKIP() << "vek-sim not built";
#else
    // Started without standard error (a supervisor's `2>&-`), the trace
    // must not land on the pseudo-terminal that took its number.
    for (const char* tail : {"", " --trace 2>&-"}) {
        SCOPED_TRACE(tail);
        Fresh();
        OnceSim sim(tail);
        ASSERT_FALSE(sim.Path().empty());  // the path: ready to serve
        ASSERT_EQ(VEK_Remot_Set_Comm(sim.Path().c_str(), 9600, 8, 0, 0), 1);
        VEK_Remot_Open_Comm();
        VEK_Wait_Time(1000);
        EXPECT_EQ(VEK_Remot_Online(), 1);
        EXPECT_EQ(Send_Command("CM"), 1);
        char reply[256] = {};
        EXPECT_EQ(VEK_Get_Data("RD", reply), 1);
        EXPECT_STREQ(reply, "01-01-00");  // the date a fresh terminal keeps
        VEK_Remot_Offline();
        VEK_Remot_Close_Comm();
        EXPECT_EQ(sim.Finish(10), 0);  // --once: ends after the session
    }
#endif
}

// --trace: a line a byte, the time, the direction and the byte in hex; a
// host byte also names the parity of the host's port.
TEST_F(SimLinkTest, VekSimTraceShowsEachBytesDirectionAndTheHostsParity) {
#ifndef VEK_SIM_EXE
    GTEST_SKIP() << "vek-sim not built";
#else
    const std::string trace = (folder().path() / "trace.txt").string();
    OnceSim sim(" --trace 2>'" + trace + "'");
    ASSERT_FALSE(sim.Path().empty());
    ASSERT_EQ(VEK_Remot_Set_Comm(sim.Path().c_str(), 9600, 8, 0, 0), 1);
    VEK_Remot_Open_Comm();
    VEK_Wait_Time(1000);
    EXPECT_EQ(VEK_Remot_Online(), 1);
    VEK_Remot_Offline();
    VEK_Remot_Close_Comm();
    EXPECT_EQ(sim.Finish(10), 0);
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The handshake: ENQ, ACK, 'U', BEL, 'T', ACK (whether the ESC after it
    // is read before the port's close ends the session is not asked here).
    // Laid out as vek --trace: ms, the direction, the byte, the character.
    const std::regex host(R"( *[0-9]+\.[0-9]{3} ms host > ([0-9A-F]{2}) {47}. none)");
    const std::regex term(R"( *[0-9]+\.[0-9]{3} ms host < ([0-9A-F]{2}) {47}.)");
    std::vector<std::string> bytes;
    for (const std::string& l : lines) {
        std::smatch m;
        if (std::regex_match(l, m, host)) {
            bytes.push_back("> " + m[1].str());
        } else if (std::regex_match(l, m, term)) {
            bytes.push_back("< " + m[1].str());
        } else {
            ADD_FAILURE() << "trace line: " << l;
        }
    }
    const std::vector<std::string> handshake = {"> 05", "< 06", "> 55", "< 07", "> 54", "< 06"};
    ASSERT_GE(bytes.size(), handshake.size());
    EXPECT_EQ(std::vector<std::string>(bytes.begin(), bytes.begin() + 6), handshake);
#endif
}

}  // namespace
}  // namespace vek::test
