// The vek tool's download, free task and task check against the simulated
// terminal over a real pseudo-terminal: the guard against clearing a
// terminal that holds records (--backup, --force), the progress line, the
// failures it names, and the usage errors that send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "download/task_check.h"
#include "support/eventually.h"
#include "support/run_command.h"
#include "support/samples.h"
#include "support/sim_fixture.h"
#include "support/upload_expect.h"
#include "task_text.h"
#include "terminal.h"

namespace vek::test {
namespace {

class DownloadCliTest : public SimCliTest<> {
protected:
    Run_Result Run_Vek(const std::string& args) { return Run_Vek_On_Terminal(args, 200); }
    std::string Stored_Task() {
        return term().Server().With_Terminal([](sim::Terminal& t) { return sim::Task_File_Text(t.State()); });
    }
    bool Task_Sent() {
        return term().Server().With_Terminal([](sim::Terminal& t) { return !t.State().task.announcement.empty(); });
    }
    sim::DataFile Sim_File(int i) {
        return term().Server().With_Terminal([i](sim::Terminal& t) { return t.State().files[static_cast<std::size_t>(i)]; });
    }
    // 12 records in data file 3 and 4 in data file 7.
    static sim::TerminalState Twelve_And_Four() {
        sim::TerminalState state;
        sim::Fill_Sample(state.files[3], 12, 3);
        state.files[3].name = "ORDERS";
        sim::Fill_Sample(state.files[7], 4, 2);
        state.files[7].name = "STOCK";
        return state;
    }
};

TEST_F(DownloadCliTest, RefusesATerminalThatHoldsRecords) {
    Serve({Twelve_And_Four()});
    const Run_Result r = Run_Vek("download " + Sample_Path("full.tsk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the terminal holds 12 records in data file 3 and 4 in data file 7; a download clears "
                         "them: use --backup DIR to save them first, or --force"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(Task_Sent());
    EXPECT_EQ(Sim_File(3).records.size(), 12u);
    EXPECT_EQ(Sim_File(7).records.size(), 4u);
    EXPECT_TRUE(Eventually([&] { return !term().Server().With_Terminal([](sim::Terminal& t) { return t.Online(); }); }));
}

TEST_F(DownloadCliTest, BackupSavesEveryFileThenDownloads) {
    Serve({Twelve_And_Four()});
    const sim::DataFile three = Sim_File(3);
    const sim::DataFile seven = Sim_File(7);
    const Run_Result r = Run_Vek("download " + Sample_Path("full.tsk") + " --backup saved");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(folder().Read("saved/file3.csv"), Expected_Output(three, {",", "\n", true}));
    EXPECT_EQ(folder().Read("saved/file7.csv"), Expected_Output(seven, {",", "\n", true}));
    EXPECT_FALSE(folder().Exists("saved/file0.csv"));
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("full.tsk")));
    EXPECT_TRUE(Sim_File(3).records.empty());
    EXPECT_TRUE(Sim_File(7).records.empty());
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "a progress bar without a terminal";
}

// A backup that cannot be made whole leaves the terminal as it was: an
// existing target (never overwritten; the other target not made either) or
// an upload that fails (the complete records it got are kept).
TEST_F(DownloadCliTest, BackupThatFailsDownloadsNothing) {
    Serve({Twelve_And_Four()});
    std::filesystem::create_directory(folder().path() / "saved");
    folder().Write("saved/file7.csv", "mine");
    Run_Result r = Run_Vek("download " + Sample_Path("full.tsk") + " --backup saved");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("file7.csv exists"), std::string::npos) << r.out;
    EXPECT_EQ(folder().Read("saved/file7.csv"), "mine");
    EXPECT_FALSE(folder().Exists("saved/file3.csv"));
    EXPECT_FALSE(Task_Sent());

    Serve({Twelve_And_Four(), {"badsum@field:5#*"}});
    r = Run_Vek("download " + Sample_Path("full.tsk") + " --backup other");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("nothing downloaded"), std::string::npos) << r.out;
    // Field 5 is the second of record 2: record 1 is kept whole.
    EXPECT_EQ(folder().Read("other/file3.csv.partial"), Expected_Output(Sim_File(3), {",", "\n", true}, 4));
    EXPECT_FALSE(folder().Exists("other/file3.csv"));
    EXPECT_FALSE(folder().Exists("other/file7.csv"));
    EXPECT_FALSE(Task_Sent());
    EXPECT_EQ(Sim_File(3).records.size(), 12u);
    EXPECT_EQ(Sim_File(7).records.size(), 4u);
}

TEST_F(DownloadCliTest, ForceDownloadsAllTheSame) {
    Serve({Twelve_And_Four()});
    const Run_Result r = Run_Vek("download --force " + Sample_Path("small.tsk"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("cleared 12 records in data file 3 and 4 in data file 7"), std::string::npos) << r.out;
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("small.tsk")));
    EXPECT_TRUE(Sim_File(3).records.empty());
}

// A status text cut short (here by a zero byte in a file's name) shows no
// record counts: nothing is sent unless --force.
TEST_F(DownloadCliTest, RecordsThatCannotBeCountedNeedForce) {
    sim::TerminalState state = Twelve_And_Four();
    state.files[0].name = std::string("A\0B", 3);
    Serve({state});
    Run_Result r = Run_Vek("download " + Sample_Path("small.tsk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("too short to show the records"), std::string::npos) << r.out;
    EXPECT_FALSE(Task_Sent());
    EXPECT_EQ(Sim_File(3).records.size(), 12u);
    r = Run_Vek("download --backup saved " + Sample_Path("small.tsk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(Task_Sent());
    r = Run_Vek("download --force " + Sample_Path("small.tsk"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("small.tsk")));
}

TEST_F(DownloadCliTest, EmptyTerminalNeedsNoOption) {
    Serve({sim::TerminalState()});
    const Run_Result r = Run_Vek("download " + Sample_Path("full.tsk"));
    ASSERT_EQ(r.status, 0) << r.out;
    // The count comes from the progress calls: every block of the file.
    const std::string blocks = std::to_string(Count_Task_Blocks(Sample_Path("full.tsk").c_str(), false));
    EXPECT_NE(r.out.find("downloaded " + Sample_Path("full.tsk") + ": " + blocks + " blocks\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("full.tsk")));
}

// On a terminal (here a pseudo-terminal that script(1) gives the tool) the
// progress bar is drawn and ends at the whole count.
TEST_F(DownloadCliTest, ProgressBarOnATerminal) {
    if (Run_Shell("command -v script").status != 0) GTEST_SKIP() << "no script(1)";
    Serve({sim::TerminalState()});
    std::string cmd;
#ifdef VEK_CLI_EXE
    cmd = VEK_CLI_EXE;
#endif
    cmd += " --port " + term().Path() + " --wait 200 download " + Sample_Path("small.tsk");
    const Run_Result r = Run_Shell("script -qec '" + cmd + "' /dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string blocks = std::to_string(Count_Task_Blocks(Sample_Path("small.tsk").c_str(), false));
    EXPECT_NE(r.out.find("\r["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] " + blocks + "/" + blocks + " blocks"), std::string::npos) << r.out;
}

// A free task clears data file 0 only, so only its records stop it.
TEST_F(DownloadCliTest, FreeTaskMindsDataFileZero) {
    Serve({Twelve_And_Four()});
    Run_Result r = Run_Vek("freetask " + Sample_Path("free.txt"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(term().Server().With_Terminal([](sim::Terminal& t) { return sim::Free_Task_Text(t.State().task); }),
              Read_Whole(Sample_Path("free.txt")));
    EXPECT_EQ(Sim_File(3).records.size(), 12u);

    Serve({sim::Sample_State(1, 1)});
    r = Run_Vek("freetask " + Sample_Path("free.txt"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the terminal holds 1 record in data file 0; a free task download clears it: use "
                         "--backup DIR to save it first, or --force"),
              std::string::npos)
        << r.out;
    r = Run_Vek("freetask --force " + Sample_Path("free.txt"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Sim_File(0).records.empty());
}

TEST_F(DownloadCliTest, DownloadFailureNamesTheSection) {
    Serve({sim::TerminalState(), {"nak@block:CGV.1#*"}});
    const Run_Result r = Run_Vek("download " + Sample_Path("full.tsk"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Download Variable Error"), std::string::npos) << r.out;
}

// vek check needs no terminal: every problem as FILE:LINE: SECTION: WHAT.
TEST_F(DownloadCliTest, CheckPrintsEveryProblem) {
    for (const char* name : {"small.tsk", "full.tsk"}) {
        const Run_Result r = Run_Vek("--port /nonexistent/tty check " + Sample_Path(name));
        EXPECT_EQ(r.status, 0) << name << r.out;
    }
    EXPECT_EQ(Run_Vek("check --free " + Sample_Path("free.txt")).status, 0);

    // An amble text longer than the terminal takes, and a form header that
    // promises five lines of which two follow: both are reported, each on
    // its own line.
    const std::string small = Read_Whole(Sample_Path("small.tsk"));
    std::string broken = First_Lines(small, 6);  // up to the form header
    broken.replace(broken.find("PREAMBLE   PICK"), 15, "PREAMBLE   PICK AND MORE");
    broken.replace(broken.rfind("3 ORDERS"), 1, "5");
    broken += "A        NUM08 one\nB        NUM08 two\n";
    folder().Write("BROKEN.TSK", broken);
    const Run_Result r = Run_Vek("--port /nonexistent/tty check BROKEN.TSK");
    EXPECT_EQ(r.status, 1) << r.out;
    const std::regex line_form(R"(BROKEN\.TSK:[0-9]+: [^:]+: .+)");
    std::istringstream lines(r.out);
    std::vector<std::string> problems;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        problems.push_back(line);
    }
    const auto reported = [&](const std::string& prefix) {
        return std::any_of(problems.begin(), problems.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(reported("BROKEN.TSK:3: amble: ")) << r.out;
    EXPECT_TRUE(reported("BROKEN.TSK:9: form 1: ")) << r.out;

    // A broken file is not downloaded: nothing reaches the terminal.
    Serve({sim::TerminalState()});
    const Run_Result d = Run_Vek("download BROKEN.TSK");
    EXPECT_EQ(d.status, 1) << d.out;
    EXPECT_NE(d.out.find("BROKEN.TSK:"), std::string::npos) << d.out;
    EXPECT_EQ(term().Server().Sessions(), 0);
}

TEST_F(DownloadCliTest, UsageErrorsSendNothing) {
    Serve({Twelve_And_Four()});
    const std::string task = Sample_Path("small.tsk");
    const std::string bad[] = {
        "download",
        "download " + task + " " + task,
        "download " + task + " --force --backup dir",
        "download " + task + " --backup",
        "download " + task + " --yes",
        "freetask",
        "check",
        "check " + task + " --fast",
    };
    for (const std::string& args : bad) {
        SCOPED_TRACE(args);
        const Run_Result r = Run_Vek(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("usage: vek [options]"), std::string::npos) << r.out;
    }
    // Files that cannot be downloaded at all are refused before the line.
    for (const std::string args : {"download MISSING.TSK", "download --force /", "download --force TOOLONGNAME.TSK"}) {
        SCOPED_TRACE(args);
        if (args.find("TOOLONG") != std::string::npos) folder().Write("TOOLONGNAME.TSK", Read_Whole(Sample_Path("small.tsk")));
        const Run_Result r = Run_Vek(args);
        EXPECT_EQ(r.status, 1) << r.out;
    }
    EXPECT_EQ(term().Server().Sessions(), 0);
    EXPECT_FALSE(folder().Exists("dir"));

    for (const char* sub : {"download", "freetask", "check"}) {
        const Run_Result h = Run_Vek(std::string(sub) + " --help");
        EXPECT_EQ(h.status, 0) << sub;
        EXPECT_NE(h.out.find(std::string("usage: vek [options] ") + sub), std::string::npos) << h.out;
    }
    const Run_Result h = Run_Vek("--help");
    for (const char* sub : {"download", "freetask", "check"}) EXPECT_NE(h.out.find(sub), std::string::npos) << sub;
}

}  // namespace
}  // namespace vek::test
