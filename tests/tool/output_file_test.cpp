// The tool's output file: a target is replaced only by a complete output,
// and what a failure or a signal leaves is exactly what was asked for.
#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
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

// Signals and kills run in a child process of their own: they end it.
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

// A link names the file the output goes to: one that dangles makes its
// target (never a file in the link's place); one whose target cannot be
// made, or a loop, is refused and left as it was.
TEST_F(OutputFileTest, DanglingLinksMakeTheirTargetAndBrokenOnesAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // in here/: name, what it says
        const char* made;  // the file the output lands in, or nullptr
        const char* why;   // the refusal's words
    };
    const std::vector<Case> cases = {
        {"dangling into a folder that exists", {{"dang.csv", "../else/new.csv"}}, "else/new.csv", ""},
        {"a chain ending in a dangling link", {{"dang.csv", "next.csv"}, {"next.csv", "../else/chain.csv"}},
         "else/chain.csv", ""},
        {"dangling into a missing folder", {{"dang.csv", "../gone/new.csv"}}, nullptr,
         "a link to ../gone/new.csv: No such file or directory"},
        {"a loop", {{"dang.csv", "next.csv"}, {"next.csv", "dang.csv"}}, nullptr, "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path("here"));
        fs::remove_all(Path("else"));
        fs::create_directory(Path("here"));
        fs::create_directory(Path("else"));
        std::vector<std::string> links;
        for (const auto& [name, to] : c.links) {
            fs::create_symlink(to, Path("here/" + name));
            links.push_back(name);
        }
        std::sort(links.begin(), links.end());
        OutputFile out;
        std::string why;
        const bool opened = out.Open(Path("here/dang.csv"), &why);
        if (c.made != nullptr) {
            ASSERT_TRUE(opened) << why;
            ASSERT_TRUE(out.Write("new\n", &why)) << why;
            ASSERT_TRUE(out.Commit(&why)) << why;
            EXPECT_EQ(dir.Read(c.made), "new\n");
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(why, c.why);
            EXPECT_TRUE(fs::is_empty(Path("else")));
            EXPECT_FALSE(fs::exists(Path("gone")));
        }
        // The links stay links, and nothing else is left beside them.
        EXPECT_EQ(Names(Path("here")), links);
        for (const auto& name : links) EXPECT_TRUE(fs::is_symlink(Path("here/" + name))) << name;
    }
}

// A target's name may take all the bytes a folder allows: its temporary
// and its partial file still fit (a UTF-8 name is cut between characters).
TEST_F(OutputFileTest, LongNamesFitTheirTemporaryAndPartialNames) {
    std::string accents;
    for (int i = 0; i < 125; ++i) accents += "\xC3\xA9";  // 250 bytes of e-acute
    const std::vector<std::pair<std::string, std::string>> cases = {
        // the name, and what its partial file is called
        {std::string(200, 'n') + ".csv", std::string(200, 'n') + ".csv.partial"},
        {std::string(228, 'n') + ".csv", std::string(228, 'n') + ".csv.partial"},
        {std::string(229, 'n') + ".csv", std::string(229, 'n') + ".csv.partial"},
        {std::string(240, 'n') + ".csv", std::string(240, 'n') + ".csv.partial"},
        {std::string(243, 'n') + ".csv", std::string(243, 'n') + ".csv.partial"},
        {std::string(244, 'n') + ".csv", std::string(244, 'n') + ".cs.partial"},
        {std::string(251, 'n') + ".csv", std::string(247, 'n') + ".partial"},
        {accents + ".csv", accents.substr(0, 246) + ".partial"},
    };
    for (const auto& [name, partial] : cases) {
        SCOPED_TRACE(name.size());
        OutputFile out;
        std::string why, path;
        ASSERT_TRUE(out.Open(Path(name), &why)) << why;
        ASSERT_TRUE(out.Write("r1\n", &why)) << why;
        ASSERT_TRUE(out.Commit(&why)) << why;
        EXPECT_EQ(dir.Read(name), "r1\n");
        OutputFile again;
        ASSERT_TRUE(again.Open(Path(name), &why)) << why;
        ASSERT_TRUE(again.Write("r2\n", &why)) << why;
        EXPECT_TRUE(again.Keep_Partial(&path, &why)) << why;
        EXPECT_EQ(path, Path(partial));
        EXPECT_EQ(dir.Read(partial), "r2\n");
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{std::min(name, partial), std::max(name, partial)}));
        fs::remove(Path(name));
        fs::remove(Path(partial));
    }
}

// A process killed mid-write (kill -9) leaves its temporary; the next
// Open of the same target removes it, and nothing of a living writer's,
// another target's or a name not of the tool's own making.
TEST_F(OutputFileTest, AKilledWritersTemporaryIsRemovedByTheNextOpenAndNothingElse) {
    // A writer that stays alive until told to go.
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t living = ::fork();
    if (living == 0) {
        ::close(go[1]);
        OutputFile out;
        std::string why;
        if (!out.Open(Path("out.csv"), &why) || !out.Write("living\n", &why)) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        char c = 0;
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const std::vector<std::string> before = Names(dir.path());
    ASSERT_EQ(before.size(), 1u);

    const int status = In_Child([&] {
        OutputFile out;
        std::string why;
        if (!out.Open(Path("out.csv"), &why) || !out.Write("killed\n", &why)) ::_exit(3);
        ::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> stale = Names(dir.path());
    stale.erase(std::remove(stale.begin(), stale.end(), before[0]), stale.end());
    ASSERT_EQ(stale.size(), 1u);

    // Names like ours that are not: each of a process that is gone.
    const std::string gone = stale[0].substr(stale[0].find(".vek-") + 5, stale[0].rfind('-') - stale[0].find(".vek-") - 5);
    const std::vector<std::string> others = {
        ".out.csv.vek-AbC123",                   // no process id
        ".other.csv.vek-" + gone + "-AbC123",    // another target
        "out.csv.vek-" + gone + "-AbC123",       // not hidden
        ".out.csv.vek-" + gone + "-AbC12",       // too short
        ".out.csv.vek-" + gone + "-AbC1234",     // too long
        ".out.csv.vek-" + gone + "x-AbC123",     // not a number
        ".out.csv.vek-" + gone + "-Lock3d",      // its lock held (a writer out of sight)
        ".out.csv.vek-" + gone + "-Link3d",      // a link, not a file
    };
    for (const std::string& name : others) {
        if (name.find("Link3d") != std::string::npos) {
            fs::create_symlink("out.csv.vek-" + gone + "-AbC123", Path(name));
        } else {
            dir.Write(name, "not stale\n");
        }
    }
    const int held = ::open(Path(".out.csv.vek-" + gone + "-Lock3d").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    OutputFile out;
    std::string why;
    ASSERT_TRUE(out.Open(Path("out.csv"), &why)) << why;
    const std::vector<std::string> now = Names(dir.path());
    EXPECT_EQ(std::count(now.begin(), now.end(), stale[0]), 0) << "the killed writer's temporary";
    EXPECT_EQ(std::count(now.begin(), now.end(), before[0]), 1) << "the living writer's temporary";
    for (const std::string& name : others) EXPECT_EQ(std::count(now.begin(), now.end(), name), 1) << name;
    EXPECT_EQ(now.size(), 2 + others.size());  // and this one's own
    ::close(held);
    ::close(go[1]);
    int living_status = 0;
    ::waitpid(living, &living_status, 0);
    EXPECT_TRUE(WIFEXITED(living_status) && WEXITSTATUS(living_status) == 0) << living_status;
}

// Records whose .partial name is taken by something a rename cannot replace
// (a folder that holds files) go to the first free NAME.partial.N: a name
// that a later run's clean-up of temporaries leaves alone. The same when
// the target itself became such a folder and the commit failed.
TEST_F(OutputFileTest, RecordsKeptBesideATakenPartialNameOutliveLaterRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> folders;  // made, each holding a file, after Open
        bool commit;                       // Commit tried (and failing) first
        bool named;                        // Keep_Partial's result
        std::string kept;                  // where the records are
    };
    const Case cases[] = {
        {"the partial name a folder", {"out.csv.partial"}, false, false, "out.csv.partial.1"},
        {"the first two free names taken", {"out.csv.partial", "out.csv.partial.1", "out.csv.partial.2"}, false, false,
         "out.csv.partial.3"},
        {"the target a folder, the commit failing", {"out.csv"}, true, true, "out.csv.partial"},
        {"the target and the partial name folders", {"out.csv", "out.csv.partial"}, true, false,
         "out.csv.partial.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        // Kept by a process that is gone since, as a later run finds it.
        const int status = In_Child([&] {
            OutputFile out;
            std::string why, path;
            if (!out.Open(Path("out.csv"), &why) || !out.Write("r1\n", &why)) ::_exit(3);
            for (const std::string& f : c.folders) {
                fs::create_directory(Path(f));
                dir.Write(f + "/inside", "x");
            }
            if (c.commit && out.Commit(&why)) ::_exit(4);
            if (out.Keep_Partial(&path, &why) != c.named) ::_exit(5);
            if (path != Path(c.kept)) ::_exit(6);
            if (!c.named && why.empty()) ::_exit(7);
            ::_exit(0);
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        OutputFile later;
        std::string why;
        ASSERT_TRUE(later.Open(Path("later.csv"), &why)) << why;
        later.Discard();
        if (c.folders[0] != "out.csv") {
            OutputFile same;
            ASSERT_TRUE(same.Open(Path("out.csv"), &why)) << why;
            same.Discard();
        }
        ASSERT_TRUE(fs::is_regular_file(Path(c.kept)));
        EXPECT_EQ(dir.Read(c.kept), "r1\n");
        std::vector<std::string> expected = c.folders;
        expected.push_back(c.kept);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(dir.path()), expected);
    }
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

// SIGTERM at any moment while threads keep making temporaries (as vek
// collect's workers do): it is handled on whichever thread it lands, and no
// temporary outlives the process, not even one made or registered just then.
TEST_F(OutputFileTest, SigtermWhileOtherThreadsMakeTemporariesLeavesNone) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 30;
    for (int t = 0; t < kThreads; ++t) fs::create_directory(dir.path() / std::to_string(t));
    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            for (int t = 0; t < kThreads; ++t) {
                std::thread([path = Path(std::to_string(t) + "/out.csv")] {
                    for (;;) {
                        OutputFile out;
                        std::string why;
                        if (!out.Open(path, &why)) ::_exit(3);
                        out.Discard();
                    }
                }).detach();
            }
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Each thread round its loop a few times first.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (!e.is_directory()) left.push_back(e.path().string());
        }
        ASSERT_TRUE(left.empty()) << "round " << round << ": " << testing::PrintToString(left);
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
