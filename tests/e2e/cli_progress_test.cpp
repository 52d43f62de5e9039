// The progress bar as a user at a terminal sees it: drawn on a terminal,
// left out while --trace writes its lines there or the records go there.
#include <gtest/gtest.h>

#include <string>

#include "support/run_command.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "terminal.h"

namespace vek::test {
namespace {

#ifdef VEK_CLI_EXE
// vek with its stdout and stderr on a pseudo-terminal (script(1)).
Run_Result Run_On_A_Terminal(const std::string& args) {
    return Run_Shell("script -qec '" + std::string(VEK_CLI_EXE) + " " + args + "' /dev/null");
}

TEST(CliProgressTest, DrawnOnATerminalAndNeverBetweenTraceLines) {
    if (Run_Shell("command -v script").status != 0) GTEST_SKIP() << "script(1) missing";
    TempFolder folder;
    SimTerminal term({sim::Sample_State(300, 2)});
    ASSERT_TRUE(term.Started());
    const std::string port = "-p " + term.Path() + " -w 500 ";

    Run_Result r = Run_On_A_Terminal(port + "upload 0 out.csv --eol lf");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\r[##############################] 300/300 records 100%"), std::string::npos) << r.out;

    r = Run_On_A_Terminal(port + "--trace upload 0 traced.csv --eol lf");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" ms host > 05"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("records 100%"), std::string::npos) << r.out;
    EXPECT_EQ(folder.Read("traced.csv"), folder.Read("out.csv"));

    // The records themselves on the terminal: no bar drawn into them.
    r = Run_On_A_Terminal(port + "upload 0 - --eol lf");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("R300F1,R300F2"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("records 100%"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('['), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace vek::test
