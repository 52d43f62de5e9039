// The vek command-line tool as a user runs it: against its built-in
// simulated terminal, against a terminal on a given port, and failing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/sim_terminal.h"
#include "support/eventually.h"
#include "support/run_command.h"
#include "support/temp_folder.h"
#include "terminal.h"

namespace vek::test {
namespace {

// Runs the vek tool through Run_Vek and judges it by exit status and by fragments of its output.
// The tests use either the built-in simulated terminal or a SimTerminal on a pseudo-terminal,
// whose own state then shows whether the tool left it online. On a given port that state outlives
// the run, which is why online and offline can be tried as two separate commands.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef VEK_CLI_EXE
        // A skip in SetUp keeps the test body from running, so no test tries to start a tool that
        // was not built.
        GTEST_SKIP() << "vek not built";
#endif
    }
};

TEST_F(CliTest, StatusOnTheBuiltInTerminal) {
    const Run_Result r = Run_Vek("--port sim status");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("built-in simulated terminal"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("terminal online"), std::string::npos) << r.out;
    // The spacing belongs to the match, so the test also holds the columns of the table in place.
    EXPECT_NE(r.out.find("ORDERS         25       5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("terminal offline"), std::string::npos) << r.out;
}

// --port sim keeps the terminal's state from run to run (a value put is read
// in the next run, a deleted file stays empty) until vek --port sim reset.
TEST_F(CliTest, TheBuiltInTerminalKeepsItsStateUntilReset) {
    TempFolder home;
    const std::string vek = "XDG_STATE_HOME=" + home.path().string() + " " + VEK_CLI_EXE + " --port sim ";
    struct Step {
        const char* args;
        int status;
        const char* says;
    };
    const Step steps[] = {
        {"status", 0, "ORDERS         25       5"},
        {"put TD 01-02-03", 0, "TD acknowledged"},
        {"get RD", 0, "01-02-03\n"},
        {"delete 0 --yes", 0, "data file 0 emptied"},
        {"status", 0, "ORDERS          0       5"},
        {"--id SIM02 put TD 09-09-09", 0, "TD acknowledged"},
        {"--id SIM02 put TI OTHER", 0, "TI acknowledged"},
        {"--id SIM02 get RD", 0, "09-09-09\n"},  // still SIM02: the line keeps its identifiers
        {"get RD", 0, "01-02-03\n"},             // the line's terminals are not this one
        {"reset", 0, "starts fresh next run"},
        {"status", 0, "ORDERS         25       5"},
        {"get RD", 0, "22-12-26\n"},
        {"--id SIM02 get RD", 0, "22-12-26\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args);
        const Run_Result r = Run_Shell(vek + step.args);
        EXPECT_EQ(r.status, step.status) << r.out;
        EXPECT_NE(r.out.find(step.says), std::string::npos) << r.out;
    }
    EXPECT_NE(Run_Shell(vek + "status").out.find("state kept in " + home.path().string() + "/vek/sim"),
              std::string::npos);

    // Two runs at once take their turns; neither loses what the other did.
    const Run_Result both = Run_Shell("{ (" + vek + "put TT 11:11:11 & " + vek + "delete 1 --yes; wait) 2>&1 && " +
                                      vek + "get RT && " + vek + "status; }");
    EXPECT_EQ(both.status, 0) << both.out;
    EXPECT_NE(both.out.find("11:11:11\n"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("STOCK           0"), std::string::npos) << both.out;

    // A state folder spoilt by hand: said so, and the run starts fresh.
    home.Write("vek/sim/terminal/settings.txt", "date=\\xZZ\n");
    const Run_Result spoilt = Run_Shell(vek + "get RD");
    EXPECT_EQ(spoilt.status, 0) << spoilt.out;
    EXPECT_NE(spoilt.out.find("cannot be read"), std::string::npos) << spoilt.out;
    EXPECT_NE(spoilt.out.find("22-12-26\n"), std::string::npos) << spoilt.out;
}

TEST_F(CliTest, OnlineOfflineAndTraceOnAGivenPort) {
    SimTerminal term({sim::Sample_State(2, 2)});
    ASSERT_TRUE(term.Started());
    const std::string port = "--port " + term.Path();

    Run_Result r = Run_Vek(port + " --trace online");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("built-in"), std::string::npos);
    EXPECT_NE(r.out.find("host > 05"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("host < 07"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("host > 1B"), std::string::npos) << r.out;  // left online
    // No waiting is needed here: the terminal's answer to the handshake came before vek ended,
    // unlike the unanswered ESC below.
    EXPECT_TRUE(term.Online());

    r = Run_Vek(port + " --trace offline");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("host > 1B"), std::string::npos) << r.out;
    // The ESC needs no answer, so vek may be gone before the terminal took it.
    EXPECT_TRUE(Eventually([&] { return !term.Online(); }));
}

// One conversation traced at both ends reads alike: the same columns for
// a byte the host sent (ms, "host >", hex, the character).
TEST_F(CliTest, TheSimulatorsTraceIsLaidOutAsTheTools) {
    const std::string script =
        "coproc S { exec timeout 30 " + std::string(VEK_SIM_EXE) + " --trace 2>\"$T/sim.txt\"; }; "
        "read -r port <&\"${S[0]}\"; " + VEK_CLI_EXE + " -p \"$port\" --trace offline 2>\"$T/vek.txt\" >/dev/null; "
        "for i in $(seq 100); do grep -q \" ms host > 1B \" \"$T/sim.txt\" && break; sleep 0.1; done; "
        "kill $S_PID; wait; "
        "grep -m1 \" ms host > 1B \" \"$T/vek.txt\"; grep -m1 \" ms host > 1B \" \"$T/sim.txt\"";
    const Run_Result r = Run_Shell("T=$(mktemp -d) && bash -c '" + script + "'; rm -rf \"$T\"");
    // "     0.000 ms host > 1B" then the column of 16 bytes, the character.
    const std::string columns = " ms host > 1B" + std::string(47, ' ') + ".";
    const auto first = r.out.find(columns);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(columns, first + 1), std::string::npos) << r.out;
}

TEST_F(CliTest, FailuresExitNonZeroWithTheLibrarysMessage) {
    Run_Result r = Run_Vek("--port /nonexistent/tty status");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("cannot open /nonexistent/tty: No such file or directory"), std::string::npos) << r.out;

    SimTerminal term({sim::Sample_State(1, 1), {"silent@online:enq#*"}});
    ASSERT_TRUE(term.Started());
    // The terminal stays silent on the handshake, so it is the wait that ends the run; a short one
    // keeps the test quick.
    r = Run_Vek("--port " + term.Path() + " --wait 100 status");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("Read Time Out"), std::string::npos) << r.out;

    // Status 2 marks a command line vek cannot use, so neither of these runs needs a terminal.
    r = Run_Vek("nosuchcommand");
    EXPECT_EQ(r.status, 2);
    r = Run_Vek("--baud x status");
    EXPECT_EQ(r.status, 2);
}

TEST_F(CliTest, HelpForEverySubcommand) {
    Run_Result r = Run_Vek("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* sub : {"status", "online", "offline"}) {
        EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
        const Run_Result h = Run_Vek(std::string(sub) + " --help");
        EXPECT_EQ(h.status, 0) << sub;
        EXPECT_NE(h.out.find(std::string("usage: vek [options] ") + sub), std::string::npos) << h.out;
    }
}

}  // namespace
}  // namespace vek::test
