// vek collect against several simulated terminals at once (pseudo-terminals
// and a TCP port): every non-empty data file in its folder, whole or not at
// all, a failed port never stopping the others, and --delete-after emptying
// only what arrived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "fault.h"
#include "support/run_command.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "support/upload_expect.h"
#include "tcp_server.h"
#include "terminal.h"
#include "terminal_state.h"

namespace vek::test {
namespace {

#ifdef VEK_CLI_EXE

namespace fs = std::filesystem;

// Runs vek collect against several simulated terminals at once and compares the folders it writes
// with the terminals' own records. Each terminal starts with two non-empty files, file 0 of a
// chosen size and file 3 with two records, so a count of files and records shows what was taken.
// The fixture adds pseudo-terminals first and the TCP terminal last, since State finds a terminal
// by its place in the port list. After a run the tests look at the output folder, the summary and
// what is left in each terminal.
sim::TerminalState Make_State(std::size_t records) {
    sim::TerminalState state = sim::Sample_State(records, 3);
    sim::Fill_Sample(state.files[3], 2, 1);
    return state;
}

// The TCP server takes a bare terminal, so the faults are parsed here and not by SimTerminal. A
// fault that does not parse fails the test with the parser's reason.
sim::Terminal Make_Terminal(std::size_t records, const std::vector<std::string>& faults = {}) {
    sim::TerminalState state = Make_State(records);
    sim::FaultPlan plan;
    for (const auto& f : faults) {
        std::string error;
        EXPECT_TRUE(sim::Parse_Fault(f, plan, &error)) << error;
    }
    return sim::Terminal(std::move(state), sim::LineFormat{}, plan);
}

// The folder collect gives a port.
std::string Folder_Of(const std::string& port) {
    std::string out;
    for (char c : port) out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_');
    return out;
}

class CollectE2eTest : public ::testing::Test {
protected:
    void Add_Pty(std::size_t records, const std::vector<std::string>& faults = {}) {
        auto s = std::make_unique<SimTerminal>(SimSetup{Make_State(records), faults});
        ASSERT_TRUE(s->Started());
        ports_.push_back(s->Path());
        ptys_.push_back(std::move(s));
    }
    void Add_Tcp(std::size_t records) {
        tcp_ = std::make_unique<sim::TcpServer>(Make_Terminal(records));
        std::string error;
        ASSERT_TRUE(tcp_->Start(0, &error)) << error;
        ports_.push_back(tcp_->Port_Name());
    }
    sim::TerminalState State(std::size_t i) {
        auto get = [](sim::Terminal& t) { return t.State(); };
        return i < ptys_.size() ? ptys_[i]->State() : tcp_->With_Terminal(get);
    }
    std::string List() const {
        std::string list;
        for (const auto& p : ports_) list += (list.empty() ? "" : ",") + p;
        return list;
    }
    // No file left under a temporary name anywhere in the output.
    void Expect_No_Partials() {
        for (const auto& e : fs::recursive_directory_iterator(folder_.path() / "out")) {
            EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
        }
    }
    // Every file under out/, by its path below it.
    std::vector<std::string> Files_Under_Out() {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(folder_.path() / "out")) {
            if (!e.is_directory()) files.push_back(fs::relative(e.path(), folder_.path() / "out").string());
        }
        return files;
    }
    // Starts vek in the folder with its output in a file; its pid.
    pid_t Start_Vek(const std::string& args) {
        const std::string line = "exec " VEK_CLI_EXE " " + args + " >run.out 2>&1";
        const std::string here = folder_.path().string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(here.c_str()) != 0) ::_exit(126);
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    // Waits for vek; its exit status (128 + N when signal N ended it).
    static int Wait_Vek(pid_t pid) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }
    // True once `count` files are being written under out/ (generous: a
    // shared machine).
    // Whether count uploads are writing their temporaries, each with at
    // least bytes in it (so that records are known to flow).
    bool Uploads_Under_Way(std::size_t count, std::uintmax_t bytes = 0) {
        for (int i = 0; i < 1500; ++i) {
            std::error_code ec;
            if (fs::exists(folder_.path() / "out", ec)) {
                std::size_t writing = 0;
                for (const std::string& f : Files_Under_Out()) {
                    // A temporary (".NAME.vek-..." or ".vek-..."), not a file already in place.
                    if (fs::path(f).filename().string().rfind('.', 0) != 0) continue;
                    const std::uintmax_t size = fs::file_size(folder_.path() / "out" / f, ec);
                    if (!ec && size >= bytes) ++writing;
                }
                if (writing >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    TempFolder folder_;
    std::vector<std::unique_ptr<SimTerminal>> ptys_;
    std::unique_ptr<sim::TcpServer> tcp_;
    std::vector<std::string> ports_;
};

TEST_F(CollectE2eTest, EveryNonEmptyFileOfEveryPortAndAFailedPortStopsNoOther) {
    Add_Pty(5);
    Add_Pty(40);
    Add_Tcp(12);
    ports_.push_back("/nonexistent/port");
    // The comment line, the blank line and the indented name must not turn into ports or become
    // part of a port's name.
    folder_.Write("ports.txt", "# the site\n" + ports_[0] + "\n\n  " + ports_[1] + "\n" + ports_[2] + "\n" + ports_[3] + "\n");
    const Run_Result r = Run_Vek("--wait 1000 collect --ports ports.txt --out out --jobs 3");
    EXPECT_EQ(r.status, 1) << r.out;
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ports_[i]);
        const fs::path dir = folder_.path() / "out" / Folder_Of(ports_[i]);
        const sim::TerminalState state = State(i);
        EXPECT_EQ(folder_.Read(("out/" + Folder_Of(ports_[i]) + "/0.csv")), Expected_Output(state.files[0], {",", "\n", false}));
        EXPECT_EQ(folder_.Read(("out/" + Folder_Of(ports_[i]) + "/3.csv")), Expected_Output(state.files[3], {",", "\n", false}));
        // Counting the folder's entries catches an extra file that the two reads above would not
        // notice.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2) << "files 0 and 3 only";
        EXPECT_FALSE(state.files[0].records.empty()) << "nothing deleted without --delete-after";
    }
    // The table: a line per port with its counts, the failure said.
    EXPECT_NE(r.out.find(ports_[1]), std::string::npos);
    EXPECT_NE(r.out.find("  2        42  "), std::string::npos) << r.out;  // 40 + 2 records in two files
    EXPECT_NE(r.out.find("/nonexistent/port"), std::string::npos);
    EXPECT_NE(r.out.find("cannot open /nonexistent/port: No such file or directory"), std::string::npos) << r.out;
    // The three working ports give 5 + 2, 40 + 2 and 12 + 2 records, 63 together; the failed port
    // counts as a port but adds no records.
    EXPECT_NE(r.out.find("4 ports, 1 failed, 63 records"), std::string::npos) << r.out;
    Expect_No_Partials();
}

// Port names of letters beyond ASCII: the table's columns are counted in
// characters, not bytes, so every row lines up under its heading.
TEST_F(CollectE2eTest, TableColumnsLineUpUnderNamesBeyondAscii) {
    const std::string wide = "/nonexistent/p\u00f6rt\u00e4";  // 18 characters, 20 bytes
    const Run_Result r =
        Run_Vek("--wait 100 collect --ports '" + wide + ",/nonexistent/port' --out '" + (folder_.path() / "out").string() + "'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("port" + std::string(14, ' ') + "  files   records      time  result\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n" + wide + "      0         0  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n/nonexistent/port       0         0  "), std::string::npos) << r.out;
}

TEST_F(CollectE2eTest, DeleteAfterEmptiesOnlyWhatArrivedWhole) {
    Add_Pty(6);
    Add_Pty(30, {"silent@field:20#*"});  // its upload of file 0 stops part way
    Add_Tcp(3);
    // The quotes keep the shell from taking the semicolon as the end of the command.
    const Run_Result r = Run_Vek("--wait 1000 collect --ports " + List() + " --out out --jobs 8 --delete-after --sep ';' --header");
    EXPECT_EQ(r.status, 1) << r.out;
    // The good ports: files in place, in the format asked for, then emptied.
    for (std::size_t i : {0u, 2u}) {
        SCOPED_TRACE(ports_[i]);
        const std::string out = folder_.Read("out/" + Folder_Of(ports_[i]) + "/0.csv");
        // Eleven characters are the header line with the file's name, six with its line end, and
        // the first field with the new separator, five.
        EXPECT_EQ(out.substr(0, 11), "DATA0\nR1F1;");
        EXPECT_TRUE(State(i).files[0].records.empty());
        EXPECT_TRUE(State(i).files[3].records.empty());
    }
    // The port whose upload stopped: no file in place, nothing deleted.
    EXPECT_FALSE(fs::exists(folder_.path() / "out" / Folder_Of(ports_[1]) / "0.csv"));
    EXPECT_EQ(State(1).files[0].records.size(), 30u);
    // File 3 must keep its records as well, although the fault was set for the upload of file 0.
    EXPECT_EQ(State(1).files[3].records.size(), 2u);
    Expect_No_Partials();
}

// A data file's place taken by a device or a pipe would swallow the
// records: with --delete-after nothing is written there and nothing
// deleted.
TEST_F(CollectE2eTest, DeleteAfterRefusesATargetThatIsNotARegularFile) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO with a reader" : "a link to /dev/null");
        ptys_.clear();
        ports_.clear();
        fs::remove_all(folder_.path() / "out");
        Add_Pty(7);
        const fs::path dir = folder_.path() / "out" / Folder_Of(ports_[0]);
        fs::create_directories(dir);
        int reader = -1;
        if (fifo) {
            ASSERT_EQ(::mkfifo((dir / "0.csv").c_str(), 0600), 0);
            reader = ::open((dir / "0.csv").c_str(), O_RDONLY | O_NONBLOCK);  // a writer's open does not wait
            ASSERT_GE(reader, 0);
        } else {
            fs::create_symlink("/dev/null", dir / "0.csv");
        }
        const Run_Result r = Run_Vek("--wait 1000 collect --ports " + List() + " --out out --delete-after");
        if (reader >= 0) ::close(reader);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1 ports, 1 failed"), std::string::npos) << r.out;
        EXPECT_EQ(State(0).files[0].records.size(), 7u);
        EXPECT_EQ(State(0).files[3].records.size(), 2u);
        EXPECT_EQ(fifo ? fs::is_fifo(dir / "0.csv") : fs::is_symlink(dir / "0.csv"), true);
    }
}

TEST_F(CollectE2eTest, RefusesWhatItCannotDoSafely) {
    // Ports files that are no list of ports: a NUL byte (which would cut a
    // name short), a name no device has, more ports than any site, a pipe.
    folder_.Write("nul.txt", std::string("/dev/null\nP\0junk\n", 17));
    folder_.Write("long.txt", "# fine\n/dev/" + std::string(251, 'x') + "\n/dev/" + std::string(250, 'x') + "\n");
    folder_.Write("notlong.txt", "  /dev/" + std::string(248, 'x') + " \t\r\n");  // 255 bytes once trimmed
    std::string many;
    for (int i = 0; i <= 100000; ++i) many += 'p' + std::to_string(i) + '\n';
    folder_.Write("many.txt", many);
    ASSERT_EQ(::mkfifo((folder_.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(folder_.path() / "dir");
    struct Case {
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"collect --out out", "needs --ports"},
        {"collect --ports /dev/null,/dev/null --out out", "given twice"},
        {"collect --ports a/b,a_b --out out", "given twice"},
        {"collect --ports x --out out --jobs 0", "--jobs"},
        {"collect --ports x --out out --jobs 4097", "--jobs: bad value '4097'; a number from 1 to 4096"},
        {"--port /dev/null collect --ports x --out out", "not --port"},
        {"collect --ports x,,y --out out", "empty port name"},
        {"collect --ports x --out out --format xml", "csv, tsv or jsonl"},
        {"collect --ports nul.txt --out out", "nul.txt:2: a NUL byte"},
        {"collect --ports long.txt --out out", "long.txt:2: a port name longer than 255 bytes"},
        {"collect --ports many.txt --out out", "many.txt:100001: more than 100000 ports"},
        {"collect --ports fifo --out out", "fifo is not a regular file"},
        {"collect --ports nosuchfile.txt --out out", "no file nosuchfile.txt, and it is no port name either"},
        {"collect --ports dir --out out", "dir is not a regular file"},
        {"collect --ports /dev/stdin --out out < /dev/null", "--ports - reads the ports from standard input"},
        {"collect --ports - --out out < /dev/null", "no ports given"},
        {"collect --ports - --out out < nul.txt", "standard input:2: a NUL byte"},
        {"collect --ports a," + std::string(256, 'x') + " --out out", "longer than 255 bytes"},
    };
    for (const Case& c : cases) {
        const Run_Result r = Run_Vek(c.args);
        EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(fs::exists(folder_.path() / "out"));

    // What a file of 255-byte names holds is taken as it is.
    const Run_Result r = Run_Vek("--wait 100 collect --ports notlong.txt --out out");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot open /dev/" + std::string(248, 'x') + ":"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 ports, 1 failed"), std::string::npos) << r.out;
}

TEST_F(CollectE2eTest, PortsFromStandardInputButNeverAStreamTakenForAPort) {
    Add_Pty(3);
    const std::string list = "printf '# the site\\n\\n  " + ports_[0] + "  \\n/nonexistent/port\\n' | ";
    Run_Result r = Run_Shell(list + VEK_CLI_EXE " --wait 1000 collect --ports - --out out");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(folder_.Read("out/" + Folder_Of(ports_[0]) + "/0.csv"), Expected_Output(State(0).files[0], {",", "\n", false}));
    EXPECT_NE(r.out.find("cannot open /nonexistent/port"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 ports, 1 failed, 5 records"), std::string::npos) << r.out;

    // A pipe named as a path (a process substitution is /dev/fd/N) is no
    // serial port.
    r = Run_Shell(list + VEK_CLI_EXE " collect --ports /dev/stdin --out out2");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("--ports - reads"), std::string::npos) << r.out;
    if (Run_Shell("command -v bash").status == 0) {
        r = Run_Shell("bash -c '" VEK_CLI_EXE " collect --ports <(echo " + ports_[0] + ") --out out2'");
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find("/dev/fd/"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(folder_.path() / "out2"));
}

// Many ports at once hold many files open. A soft limit on open files below
// what they need is raised (towards the hard one) so that none fails with
// "Too many open files"; a hard limit too low for them all is said, and
// fewer are worked at once, every one of them all the same.
TEST_F(CollectE2eTest, OpenFilesLimitIsRaisedOrFewerPortsAreWorkedAtOnce) {
    constexpr std::size_t kPorts = 32;
    // Every upload ends in one wait time of silence: each port of a round is
    // open at the same time then.
    for (std::size_t i = 0; i < kPorts; ++i) Add_Pty(4);
    folder_.Write("ports.txt", [&] {
        std::string list;
        for (const auto& p : ports_) list += p + "\n";
        return list;
    }());
    struct Case {
        const char* limit;  // the shell's ulimit before vek starts
        const char* says;   // said on standard error, or nullptr: nothing about the limit
    };
    const Case cases[] = {
        // 32 ports need about 70 open; the hard limit leaves room.
        {"ulimit -S -n 40", nullptr},
        // (56 - 32) / 3 workers fit.
        {"ulimit -n 56",
         "vek collect: 32 ports at once may hold 128 files open, but this process may open only 56 (its hard limit, "
         "ulimit -Hn): working 8 at once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        fs::remove_all(folder_.path() / "out");
        const Run_Result r = Run_Shell(std::string("cd ") + folder_.path().string() + " && " + c.limit + " && " +
                                       VEK_CLI_EXE " --wait 500 collect --ports ports.txt --out out --jobs 1000");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("32 ports, 0 failed, " + std::to_string(kPorts * 6) + " records"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Too many open files"), std::string::npos) << r.out;
        if (c.says != nullptr) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("may open only"), std::string::npos) << r.out;
        }
    }
}

// Ctrl-C reaches every port's upload, all worked in the one process: each
// stops at its next record, keeps nothing and leaves the terminal its
// records; a port not yet started is said to be so, and the status is 130.
TEST_F(CollectE2eTest, CtrlCStopsEveryPortAndKeepsNothingIncomplete) {
    // Each terminal pauses before record 3 (3 fields a record), so every
    // upload is under way when the Ctrl-C comes.
    for (int i = 0; i < 3; ++i) Add_Pty(6, {"slow=1500@field:7"});
    ports_.push_back("/nonexistent/never-started");
    const pid_t vek = Start_Vek("--wait 4000 collect --ports " + List() + " --out out --jobs 3");
    // Each with its first two records written: in its pause.
    ASSERT_TRUE(Uploads_Under_Way(3, std::string("R1F1,R1F2,R1F3\nR2F1,R2F2,R2F3\n").size()));
    ::kill(vek, SIGINT);
    EXPECT_EQ(Wait_Vek(vek), 130);
    const std::string out = folder_.Read("run.out");
    EXPECT_TRUE(Files_Under_Out().empty()) << out;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(State(i).files[0].records.size(), 6u);
        EXPECT_NE(out.find(ports_[i]), std::string::npos) << out;
    }
    EXPECT_NE(out.find("upload of data file 0: interrupted; 3 complete records of 6 received, not kept"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("/nonexistent/never-started      0         0     0.00s  not started (interrupted)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("4 ports, 4 failed, 0 records"), std::string::npos) << out;
}

// SIGTERM while a dozen ports are being written: the temporary of every one
// is removed before the tool ends by the signal.
TEST_F(CollectE2eTest, SigtermRemovesTheTemporaryOfEveryPort) {
    constexpr std::size_t kPorts = 12;
    for (std::size_t i = 0; i < kPorts; ++i) Add_Pty(6, {"slow=3000@field:7"});
    const pid_t vek = Start_Vek("--wait 5000 collect --ports " + List() + " --out out --jobs 12");
    ASSERT_TRUE(Uploads_Under_Way(kPorts));
    ::kill(vek, SIGTERM);
    EXPECT_EQ(Wait_Vek(vek), 128 + SIGTERM);
    EXPECT_TRUE(Files_Under_Out().empty()) << testing::PrintToString(Files_Under_Out());
}

#endif

}  // namespace
}  // namespace vek::test
