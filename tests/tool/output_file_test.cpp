// The tool's output file: a target is replaced only by a complete output,
// and what a failure or a signal leaves is exactly what was asked for.
#include "output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "signals.h"
#include "support/temp_folder.h"

namespace vek::cli {
namespace {

namespace fs = std::filesystem;

// Every name in the folder, hidden ones included.
std::vector<std::string> Names(const fs::path& folder) {
    // The listing includes whatever temporary exists at that moment, which is how the tests see
    // one left behind or cleaned up.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // directory_iterator returns entries in no fixed order, so without the sort the comparisons
    // with literal lists could fail at random.
    std::sort(out.begin(), out.end());
    return out;
}

class OutputFileTest : public ::testing::Test {
protected:
    test::TempFolder dir;
    std::string Path(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(OutputFileTest, TargetAppearsOnlyOnCommitWithTheExistingPermissions) {
    dir.Write("out.csv", "old good data\n");
    ::chmod(Path("out.csv").c_str(), 0640);
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(Path("out.csv"), &why)) << why;
    EXPECT_FALSE(out.In_Place());
    ASSERT_TRUE(out.Write("a,b\n", &why)) << why;
    ASSERT_TRUE(out.Write("c,d\n", &why)) << why;
    EXPECT_EQ(dir.Read("out.csv"), "old good data\n");  // untouched until complete
    EXPECT_EQ(Names(dir.path()).size(), 2u);            // and a temporary beside it
    ASSERT_TRUE(out.Commit(&why)) << why;
    EXPECT_EQ(dir.Read("out.csv"), "a,b\nc,d\n");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.csv"});
    struct stat st {};
    ASSERT_EQ(::stat(Path("out.csv").c_str(), &st), 0);
    // st_mode also holds the file type, so a regular file reads 0100640 here and the mask leaves
    // 0640. The new content must carry the mode set on the old file, not the one the umask would
    // give.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OutputFileTest, FailureKeepsThePartialOrRemovesItAndNeverTheGoodFile) {
    for (const bool keep : {true, false}) {
        dir.Write("out.csv", "good\n");
        std::string why, path;
        {
            // The inner scope destroys the object before the checks below, so they also cover its
            // destructor: it must not remove a kept partial file or touch the target.
            OutputFile out;
            ASSERT_TRUE(out.Open(Path("out.csv"), &why)) << why;
            ASSERT_TRUE(out.Write("r1\n", &why));
            if (keep) {
                EXPECT_TRUE(out.Keep_Partial(&path, &why)) << why;
                EXPECT_EQ(path, Path("out.csv") + ".partial");
            } else {
                out.Discard();
            }
        }
        EXPECT_EQ(dir.Read("out.csv"), "good\n");
        const std::vector<std::string> expected =
            keep ? std::vector<std::string>{"out.csv", "out.csv.partial"} : std::vector<std::string>{"out.csv"};
        EXPECT_EQ(Names(dir.path()), expected);
        if (keep) {
            EXPECT_EQ(dir.Read("out.csv.partial"), "r1\n");
        }
        // The second round expects out.csv alone, so the first round's partial file has to go. In
        // the second round there is nothing to remove, and fs::remove then just returns false.
        fs::remove(Path("out.csv.partial"));
    }
    // Neither committed nor kept: gone with the object.
    {
        OutputFile out;
        std::string why;
        ASSERT_TRUE(out.Open(Path("new.csv"), &why));
        ASSERT_TRUE(out.Write("x\n", &why));
    }
    // new.csv never came into being, and its temporary went with the object. out.csv is what the
    // loop above left.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.csv"});
}

TEST_F(OutputFileTest, OpenFailuresSayWhy) {
    OutputFile out;
    std::string why;
    EXPECT_FALSE(out.Open(Path("missing/out.csv"), &why));
    EXPECT_EQ(why, "No such file or directory");
    fs::create_directory(Path("sub"));
    // The same object is used again after a failed Open, so a failure must leave it ready for
    // another try.
    EXPECT_FALSE(out.Open(Path("sub"), &why));
    EXPECT_EQ(why, "is a folder");
}

// A rename onto the link itself would replace it with a plain file and leave real.csv old. Both
// checks at the end are needed to tell that apart from writing through to the link's target.
TEST_F(OutputFileTest, ALinkKeepsPointingAtTheNewFile) {
    dir.Write("real.csv", "old\n");
    fs::create_symlink(Path("real.csv"), Path("link.csv"));
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(Path("link.csv"), &why)) << why;
    ASSERT_TRUE(out.Write("new\n", &why));
    ASSERT_TRUE(out.Commit(&why)) << why;
    EXPECT_TRUE(fs::is_symlink(Path("link.csv")));
    EXPECT_EQ(dir.Read("real.csv"), "new\n");
}

TEST_F(OutputFileTest, ADeviceIsWrittenInPlaceAndAFullOneFailsAtOnce) {
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open("/dev/full", &why)) << why;
    EXPECT_TRUE(out.In_Place());
    // /dev/full opens normally and refuses each write with ENOSPC. The error has to come from this
    // first small Write, so the bytes can't be waiting in a buffer until Commit.
    EXPECT_FALSE(out.Write("a,b\n", &why));
    EXPECT_EQ(why, "No space left on device");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));  // never renamed over
}

// A write that fails half-way through a record leaves the whole records
// before it, nothing of that record.
TEST_F(OutputFileTest, AShortWriteIsCutBackToWholeRecords) {
    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(Path("out.csv"), &why));
    ASSERT_TRUE(out.Write("12345\n", &why));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // The first record takes 6 bytes, so under a limit of 10 only 4 of the next 9 bytes fit,
    // "abcd". Only the soft limit is lowered, which lets the process raise it again without
    // privileges.
    small.rlim_cur = 10;
    // By default SIGXFSZ kills a process that writes past the limit. Ignored, the write fails with
    // EFBIG instead, which is the "File too large" expected below.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is only stored here. The limit holds for the whole process, so it is put back
    // before any check can write output of its own.
    const bool written = out.Write("abcdefgh\n", &why);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(why, "File too large");
    std::string path;
    ASSERT_TRUE(out.Keep_Partial(&path, &why)) << why;
    EXPECT_EQ(dir.Read("out.csv.partial"), "12345\n");
}

// The signals run in a child process of their own: they end it.
int In_Child(const std::function<void()>& body) {
    // Checks made in the child would not reach the parent's test result, so the bodies report
    // through distinct exit codes and the caller decodes the raw wait status returned here.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A body that returns counts as success, status 0. _exit skips exit handlers and the
        // destructors of objects copied from the parent, so the child doesn't go on as a second
        // test run.
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST_F(OutputFileTest, EndingSignalsRemoveTheTemporaryAndEndTheProcessByThem) {
    dir.Write("out.csv", "good\n");
    for (const int sig : {SIGTERM, SIGPIPE, SIGHUP}) {
        // Code 3 means the setup failed and 4 that the process outlived the signal. No destructor
        // runs when a signal ends the child, so the temporary must be removed by the signal
        // handling itself.
        const int status = In_Child([&] {
            OutputFile out;
            std::string why;
            if (!out.Open(Path("out.csv"), &why) || !out.Write("r1\n", &why)) ::_exit(3);
            ::raise(sig);
            ::_exit(4);
        });
        // Cleaning up and then calling exit would fail here: the parent must still see a death by
        // that very signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << " status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out.csv"}) << sig;
        EXPECT_EQ(dir.Read("out.csv"), "good\n");
    }
}

TEST_F(OutputFileTest, AnIgnoredHangUpStaysIgnored) {
    const int status = In_Child([&] {
        // This has to come before Open, so that the ignored state is already there when the output
        // file is set up. It is set in the child, which leaves the test process's own handling
        // alone.
        std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
        OutputFile out;
        std::string why;
        if (!out.Open(Path("out.csv"), &why)) ::_exit(3);
        ::raise(SIGHUP);
        if (!out.Write("r1\n", &why) || !out.Commit(&why)) ::_exit(5);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.Read("out.csv"), "r1\n");
}

TEST_F(OutputFileTest, CtrlCAsksToStopAndASecondQuitsAtOnceWithoutTemporaries) {
    const int status = In_Child([&] {
        OutputFile out;
        std::string why;
        if (!out.Open(Path("out.csv"), &why)) ::_exit(3);
        // While the scope lives, the first SIGINT only makes Interrupt_Requested true and the code
        // goes on. The second one must not return, or the child would exit with 7.
        InterruptScope scope;
        ::raise(SIGINT);
        if (!Interrupt_Requested()) ::_exit(6);
        ::raise(SIGINT);
        ::_exit(7);
    });
    // The second Ctrl-C ends the child by a normal exit with a status of its own, unlike the case
    // without a scope below, which dies by SIGINT.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kInterruptedStatus);
    EXPECT_TRUE(Names(dir.path()).empty());

    // Outside a transfer, Ctrl-C ends the tool as it always did.
    const int outside = In_Child([&] {
        OutputFile out;
        std::string why;
        if (!out.Open(Path("out.csv"), &why)) ::_exit(3);
        ::raise(SIGINT);
        ::_exit(8);
    });
    ASSERT_TRUE(WIFSIGNALED(outside)) << outside;
    EXPECT_EQ(WTERMSIG(outside), SIGINT);
    EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace vek::cli
