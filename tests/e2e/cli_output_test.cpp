// What `vek upload` leaves behind, run as a user runs it against the
// simulated terminal on a pseudo-terminal: the output file's state after
// success, faults, write errors and signals, the exit status and the words
// on stderr; CSV and JSON Lines read back by Python's own modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "support/fifo.h"
#include "support/watchdog.h"
#include "terminal_state.h"

namespace vek::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A command run by bash with its stdout and stderr kept apart.
struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Child {
public:
    // `command` is run as `exec COMMAND` so that signals reach it, not the
    // shell.
    Child(const std::string& command, const fs::path& folder) : out_(folder / ".stdout"), err_(folder / ".stderr") {
        const std::string line = "{ " + command + "; } >" + Quoted(out_.string()) + " 2>" + Quoted(err_.string());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    pid_t Pid() const { return pid_; }
    Ran Wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        Ran r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
        r.out = Slurp(out_);
        r.err = Slurp(err_);
        fs::remove(out_);
        fs::remove(err_);
        return r;
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

Ran Run_Bash(const std::string& command, const fs::path& folder) { return Child(command, folder).Wait(); }

const std::string kVek = VEK_CLI_EXE;

// Fields with every character CSV must quote and JSON must escape, bytes
// of no character set among them.
sim::TerminalState Awkward_State() {
    sim::TerminalState s;
    s.files[0].name = "ORDERS";
    s.files[0].field_count = 3;
    s.files[0].records = {
        {"plain", "a,b", "say \"hi\""},
        {"line\nbreak", "cr\rhere", "tab\there"},
        {"", "caf\xE9 \xFF", "back\\slash"},
    };
    return s;
}

// The terminal's records as Python gives them back: one line per record,
// each field as the hex of its bytes, joined by spaces.
std::string Hex_Lines(const std::vector<std::vector<std::string>>& records) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto& rec : records) {
        for (std::size_t i = 0; i < rec.size(); ++i) {
            if (i > 0) out += ' ';
            for (const char c : rec[i]) {
                out += kHex[static_cast<unsigned char>(c) >> 4];
                out += kHex[static_cast<unsigned char>(c) & 0x0F];
            }
        }
        out += '\n';
    }
    return out;
}

// Hidden temporaries beside an output, and upload folders in /tmp.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".vek-") != std::string::npos) out.push_back(name);
    }
    return out;
}

class CliOutputTest : public ::testing::Test {
protected:
    TempFolder dir;
    // Debian's own Python, whatever comes first on PATH.
    Ran Python(const std::string& script, const fs::path& file) const {
        dir.Write(".check.py", script);
        const Ran r = Run_Bash("exec /usr/bin/python3 " + At(".check.py").string() + " " + file.string(), dir.path());
        fs::remove(At(".check.py"));
        return r;
    }
    fs::path At(const std::string& name) const { return dir.path() / name; }
    // A short wait by default: a complete upload ends with the wait for
    // silence.
    std::string Vek(SimTerminal& term, const std::string& args, const std::string& wait_ms = "200") const {
        return "exec " + kVek + " --port " + term.Path() + " --wait " + wait_ms + " " + args;
    }
};

TEST_F(CliOutputTest, CsvAndJsonlReadBackByPythonGiveTheTerminalsBytes) {
    SimTerminal term({Awkward_State()});
    ASSERT_TRUE(term.Started());
    const std::string expected = Hex_Lines(Awkward_State().files[0].records);

    Ran r = Run_Bash(Vek(term, "upload 0 " + At("out.csv").string()), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run_Bash(Vek(term, "upload 0 " + At("out.jsonl").string() + " --format jsonl"), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run_Bash(Vek(term, "upload 0 " + At("out.tsv").string() + " --format tsv"), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    // Each script prints a record a line, its fields as hex.
    const std::string hex = "    print(' '.join(f.encode('latin-1').hex() for f in fields))\n";
    r = Python("import csv, sys\n"
               "for fields in csv.reader(open(sys.argv[1], newline='', encoding='latin-1')):\n" + hex,
               At("out.csv"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    r = Python("import json, sys\n"
               "for n, line in enumerate(open(sys.argv[1], encoding='ascii'), 1):\n"
               "    o = json.loads(line)\n"
               "    assert o['record'] == n, o\n"
               "    fields = o['fields']\n" + hex,
               At("out.jsonl"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    // TSV: one line a record, its escapes undone as a database would.
    r = Python("import sys\n"
               "for line in open(sys.argv[1], newline='\\n', encoding='latin-1'):\n"
               "    fields = [f.encode('latin-1').decode('unicode_escape') for f in line[:-1].split('\\t')]\n" + hex,
               At("out.tsv"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// The settings-file form gives exactly what the library's own one-call
// upload writes with that file as UPLOAD.SET.
TEST_F(CliOutputTest, UploadSetIsTheLibrarysOwnOutputAndAFaultyFileIsRefused) {
    for (const std::string set : {"';'\nCRLF\nYes\n", "None\nLF\nNo\n", "Space CR yes"}) {
        SCOPED_TRACE(set);
        dir.Write("UPLOAD.SET", set);
        {
            SimTerminal term({Awkward_State()});
            term.Open_Port(200);
            ASSERT_EQ(VEK_Upload_File("0", At("library.txt").c_str()), 1);
            VEK_Remot_Close_Comm();
        }
        SimTerminal term({Awkward_State()});
        const Ran r = Run_Bash(Vek(term, "upload 0 " + At("tool.txt").string() + " --upload-set " + At("UPLOAD.SET").string()),
                          dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Slurp(At("tool.txt")), Slurp(At("library.txt")));
    }
    SimTerminal term({Awkward_State()});
    dir.Write("bad.set", "','\nCRLF\nMaybe\n");
    Ran r = Run_Bash(Vek(term, "upload 0 " + At("x.txt").string() + " --upload-set " + At("bad.set").string()), dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Maybe"), std::string::npos) << r.err;
    r = Run_Bash(Vek(term, "upload 0 " + At("x.txt").string() + " --upload-set " + At("none.set").string()), dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(At("x.txt")));
    EXPECT_TRUE(term.Host_Bytes().empty());  // refused before the terminal was asked
}

// Only a regular file is a settings file: a folder, a FIFO (whose open
// would wait for a writer) or a device (which may never end) is refused at
// once with exit status 2, naming it, before the terminal is asked.
TEST_F(CliOutputTest, UploadSetThatIsNoRegularFileIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::string path;
        const char* why;
    };
    fs::create_directory(At("folder.set"));
    ASSERT_EQ(::mkfifo(At("fifo.set").c_str(), 0600), 0);
    const Case cases[] = {
        {"folder", At("folder.set").string(), "not a regular file: a folder"},
        {"FIFO", At("fifo.set").string(), "not a regular file: a FIFO"},
        {"device that never ends", "/dev/zero", "not a regular file: a device"},
    };
    SimTerminal term({Awkward_State()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = At("fifo.set").string();
        // Should vek wait in the open of the FIFO, a writer comes and goes.
        Watchdog watchdog(std::chrono::seconds(5), [fifo] { Release_Fifo_Reader(fifo); });
        const Ran r = Run_Bash(Vek(term, "upload 0 " + At("x.txt").string() + " --upload-set " + c.path), dir.path());
        watchdog.Stop();
        EXPECT_FALSE(watchdog.Fired()) << "vek waited on the FIFO";
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--upload-set " + c.path + ": " + c.why), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(At("x.txt")));
    EXPECT_TRUE(term.Host_Bytes().empty());
}

// A large settings file costs no more memory than a small one: only its
// words up to the third are read, never the whole file.
TEST_F(CliOutputTest, LargeUploadSetIsNotReadWhole) {
    dir.Write("big.set", "Space\nLF\nNo\n");
    fs::resize_file(At("big.set"), std::uintmax_t{1} << 30);  // sparse: no disk taken
    SimTerminal term({Awkward_State()});
    const Ran r = Run_Bash(Vek(term, "upload 0 " + At("out.txt").string() + " --upload-set " + At("big.set").string()),
                           dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(At("out.txt")).substr(0, 10), "plain a,b ");
    struct rusage usage {};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 256L * 1024) << "largest child, KiB";
}

struct OutputCase {
    const char* name;
    std::string output;  // relative to the test's folder unless absolute
    int status;
    const char* words;   // on stderr
    bool line_touched;   // the terminal was asked at all
};

TEST_F(CliOutputTest, OutputsThatCannotBeWritten) {
    const std::vector<OutputCase> cases = {
        {"missing folder", "no/such/folder/out.csv", 1, "No such file or directory", false},
        {"a folder", ".", 1, "is a folder", false},
        {"full device", "/dev/full", 1, "No space left on device", true},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimTerminal term({sim::Sample_State(300, 3)});
        ASSERT_TRUE(term.Started());
        const std::string out = c.output[0] == '/' ? c.output : At(c.output).string();
        const Ran r = Run_Bash(Vek(term, "upload 0 " + out), dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        EXPECT_EQ(!term.Host_Bytes().empty(), c.line_touched);
        if (c.line_touched) {
            // Stopped at the first record, not after the whole transfer; the
            // terminal was left idle: the next command works.
            EXPECT_LT(term.Host_Count(0x06), 10u);
            EXPECT_EQ(Run_Bash(Vek(term, "status"), dir.path()).status, 0);
        }
        EXPECT_TRUE(Leftovers(dir.path()).empty());
    }
}

// CI runs as root, which writes into any folder: the case runs as nobody.
TEST_F(CliOutputTest, ReadOnlyFolderAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody (setpriv)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
    fs::create_directory(At("ro"));
    ::chmod(At("ro").c_str(), 0555);
    ::chmod(dir.path().c_str(), 0755);
    SimTerminal term({sim::Sample_State(3, 2)});
    ASSERT_TRUE(term.Started());
    const Ran r = Run_Bash("exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups " + kVek + " --port " +
                          term.Path() + " upload 0 " + At("ro/out.csv").string(),
                      dir.path());
    if (r.err.find("Permission denied") != std::string::npos && r.err.find(kVek) != std::string::npos) {
        GTEST_SKIP() << "nobody cannot run " << kVek << ": " << r.err;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(At("ro")));
}

TEST_F(CliOutputTest, StandardOutputToAPipeWithMessagesOnStderr) {
    SimTerminal term({sim::Sample_State(4, 2)});
    ASSERT_TRUE(term.Started());
    const Ran r = Run_Bash("set -o pipefail; " + kVek + " --port " + term.Path() + " --wait 200 upload 0 - | cat", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "R1F1,R1F2\nR2F1,R2F2\nR3F1,R3F2\nR4F1,R4F2\n");
    EXPECT_NE(r.err.find("4 records"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Started without standard descriptors (cron, a supervisor): what the tool
// prints reaches neither the output file nor the terminal's line, and
// records for a closed standard output are refused before the terminal is
// asked.
TEST_F(CliOutputTest, ClosedStandardDescriptorsReachNeitherTheOutputNorTheLine) {
    {
        SCOPED_TRACE("--debug with stderr closed");
        SimTerminal term({sim::Sample_State(3, 2)});
        ASSERT_TRUE(term.Started());
        const Ran r = Run_Bash(Vek(term, "--debug upload 0 " + At("out.csv").string() + " 2>&-"), dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Slurp(At("out.csv")), "R1F1,R1F2\nR2F1,R2F2\nR3F1,R3F2\n");
        EXPECT_TRUE(Leftovers(dir.path()).empty());
    }
    {
        SCOPED_TRACE("upload to - with stdout closed");
        SimTerminal term({sim::Sample_State(300, 3)});
        ASSERT_TRUE(term.Started());
        const Ran r = Run_Bash(Vek(term, "upload 0 - >&-"), dir.path());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("standard output is closed"), std::string::npos) << r.err;
        EXPECT_TRUE(term.Host_Bytes().empty());
    }
    {
        SCOPED_TRACE("status with stdout closed");
        SimTerminal term({sim::Sample_State(3, 2)});
        ASSERT_TRUE(term.Started());
        Ran r = Run_Bash(Vek(term, "status >/dev/null"), dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes reference = term.Settled_Host_Bytes();
        term.Forget_Host_Bytes();
        r = Run_Bash(Vek(term, "status >&-"), dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(term.Settled_Host_Bytes(), reference);  // the commands, no table
    }
}

// A fault part-way: the good file stays, the partial file holds exactly the
// complete records that came before the fault, or nothing is kept.
TEST_F(CliOutputTest, FailedUploadKeepsTheGoodFileAndExactlyTheCompleteRecords) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "partial kept" : "--no-partial");
        dir.Write("out.csv", "good old data\n");
        // Field 8 is the second field of record 3 (3 fields a record).
        SimTerminal term({sim::Sample_State(5, 3), {"silent@field:8"}});
        ASSERT_TRUE(term.Started());
        const Ran r = Run_Bash(Vek(term, "upload 0 " + At("out.csv").string() + (keep ? "" : " --no-partial")),
                          dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(Slurp(At("out.csv")), "good old data\n");
        if (keep) {
            EXPECT_NE(r.err.find("kept 2 complete records of 5 in " + At("out.csv").string() + ".partial"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(Slurp(At("out.csv.partial")), "R1F1,R1F2,R1F3\nR2F1,R2F2,R2F3\n");
        } else {
            EXPECT_NE(r.err.find("2 complete records of 5 received, not kept"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(At("out.csv.partial")));
        }
        EXPECT_TRUE(Leftovers(dir.path()).empty());
        fs::remove(At("out.csv.partial"));
    }
}

// The terminal pauses before record 3, so the Ctrl-C lands while records
// flow; the record on its way is the last one kept.
TEST_F(CliOutputTest, CtrlCMidUploadKeepsThePartialLeavesTheTerminalIdleAndExits130) {
    dir.Write("out.csv", "good old data\n");
    SimTerminal term({sim::Sample_State(6, 3), {"slow=1500@field:7"}});
    ASSERT_TRUE(term.Started());
    Child vek(Vek(term, "upload 0 " + At("out.csv").string(), "4000"), dir.path());
    // Two records written to the temporary file: records flow.
    ASSERT_TRUE(Eventually([&] {
        for (const auto& name : Leftovers(dir.path())) {
            if (Slurp(At(name)).size() == std::string("R1F1,R1F2,R1F3\nR2F1,R2F2,R2F3\n").size()) return true;
        }
        return false;
    }));
    ::kill(vek.Pid(), SIGINT);
    const Ran r = vek.Wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("kept 3 complete records of 6 in " + At("out.csv").string() + ".partial"), std::string::npos)
        << r.err;
    EXPECT_EQ(Slurp(At("out.csv.partial")), "R1F1,R1F2,R1F3\nR2F1,R2F2,R2F3\nR3F1,R3F2,R3F3\n");
    EXPECT_EQ(Slurp(At("out.csv")), "good old data\n");
    EXPECT_TRUE(Leftovers(dir.path()).empty());
    // Idle: the next command works at once.
    const auto start = std::chrono::steady_clock::now();
    const Ran next = Run_Bash(Vek(term, "status"), dir.path());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// SIGTERM and a closed pipe end the tool by their signal; no temporary is
// left and the good file is untouched.
// Ctrl-C mid-download, as a real SIGINT: the download ends at the next block
// boundary with ESC, says how far it came and what the terminal now holds,
// and exits 130. The terminal is slow to take the second line of form 1, so
// the signal lands while a block is on its way.
TEST_F(CliOutputTest, CtrlCMidDownloadStopsAtTheNextBlockWithEscAndSaysWhatTheTerminalHolds) {
    const std::string task = std::string(VEK_SAMPLES_DIR) + "/full.tsk";
    SimTerminal term({sim::Sample_State(3, 2), {"slow=1500@block:CF1.2"}});
    ASSERT_TRUE(term.Started());
    const auto sent_text = [&term] {
        const Bytes b = term.Host_Bytes();
        return std::string(b.begin(), b.end());
    };
    Child vek(Vek(term, "download " + task + " --force", "4000"), dir.path());
    ASSERT_TRUE(Eventually([&] { return sent_text().find("\x02" "CF1\x03") != std::string::npos; }));
    ::kill(vek.Pid(), SIGINT);
    const Ran r = vek.Wait();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("stopping at the next block"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("vek download: stopped by Ctrl-C after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; ESC sent; its nine data files are cleared and the terminal holds a partial task: run "
                         "vek download " + task + " again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Download Dataform Error"), std::string::npos) << r.err;
    // ESC is the last byte; no block of form 1 after the slow one went out.
    const Bytes settled = term.Settled_Host_Bytes();
    const std::string sent(settled.begin(), settled.end());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), '\x1b');
    EXPECT_EQ(sent.find("\x02" "CF2\x03"), std::string::npos);
    EXPECT_TRUE(term.File(0).records.empty());  // cleared before the task began
    // Idle: the next command works.
    const Ran next = Run_Bash(Vek(term, "status"), dir.path());
    EXPECT_EQ(next.status, 0) << next.err;
}

// A second Ctrl-C does not wait for the block on its way.
TEST_F(CliOutputTest, SecondCtrlCMidDownloadQuitsAtOnce) {
    const std::string task = std::string(VEK_SAMPLES_DIR) + "/full.tsk";
    SimTerminal term({sim::Sample_State(0, 0), {"slow=30000@block:CF1.2"}});
    ASSERT_TRUE(term.Started());
    Child vek(Vek(term, "download " + task, "60000"), dir.path());
    ASSERT_TRUE(Eventually([&] {
        const Bytes b = term.Host_Bytes();
        return std::string(b.begin(), b.end()).find("\x02" "CF1\x03") != std::string::npos;
    }));
    const auto start = std::chrono::steady_clock::now();
    ::kill(vek.Pid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(vek.Pid(), SIGINT);
    const Ran r = vek.Wait();
    EXPECT_EQ(r.status, 130) << r.err;
    // Well before the terminal's 30 s answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(CliOutputTest, SigtermAndSigpipeLeaveNoTemporary) {
    for (const int sig : {SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(sig);
        dir.Write("out.csv", "good old data\n");
        SimTerminal term({sim::Sample_State(6, 3), {"slow=3000@field:7"}});
        ASSERT_TRUE(term.Started());
        Ran r;
        if (sig == SIGTERM) {
            Child vek(Vek(term, "upload 0 " + At("out.csv").string(), "4000"), dir.path());
            ASSERT_TRUE(Eventually([&] { return !Leftovers(dir.path()).empty(); }));
            ::kill(vek.Pid(), SIGTERM);
            r = vek.Wait();
        } else {
            // The trace goes to a reader that stops after its first line.
            r = Run_Bash("set -o pipefail; " + kVek + " --port " + term.Path() + " --wait 4000 --trace upload 0 " +
                        At("out.csv").string() + " 2>&1 | head -n 1 >/dev/null",
                    dir.path());
        }
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(Slurp(At("out.csv")), "good old data\n");
        EXPECT_TRUE(Leftovers(dir.path()).empty());
        EXPECT_FALSE(fs::exists(At("out.csv.partial")));
    }
}

}  // namespace
}  // namespace vek::test
