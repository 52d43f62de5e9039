// Task and free task downloads through the C API against the simulated
// terminal over a real pseudo-terminal: what the terminal stored compared
// byte for byte with the file sent, NAKs that the retries recover, silence
// and truncated files that fail cleanly (task file closed, the offline byte
// where one is due). The vek tool's download is in cli_download_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/samples.h"
#include "support/sim_fixture.h"
#include "task_text.h"
#include "terminal.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

constexpr unsigned char kEnq = 0x05;
constexpr unsigned char kNak = 0x15;
constexpr unsigned char kDc3 = 0x13;
constexpr unsigned char kEsc = 0x1B;

// The line number (1-based) of the n-th line equal to `line`.
std::size_t Line_Of(const std::string& text, const std::string& line, int nth = 1) {
    std::istringstream in(text);
    std::string l;
    for (std::size_t number = 1; std::getline(in, l); ++number) {
        if (l == line && --nth == 0) return number;
    }
    return 0;
}

struct Wire {
    std::vector<unsigned char> out;
    // Blocks given up: a DC3 sent right after a NAK came in. (0x13 also
    // travels as data: a form header block's length is 19.)
    std::size_t give_ups = 0;
    // Blocks asked again: an ENQ sent right after a NAK came in.
    std::size_t retries = 0;
    int last_direction = -1;
    unsigned char last_in = 0;
    // The host's last write: the offline byte ends it (0x1B also travels
    // inside a download as a length or a checksum, never last).
    std::vector<unsigned char> last_write;
};

void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t) {
    auto* w = static_cast<Wire*>(ctx);
    if (count == 0) return;
    if (direction == VEK_TRACE_OUT) {
        if (w->last_direction == VEK_TRACE_IN && w->last_in == kNak && bytes[0] == kDc3) ++w->give_ups;
        if (w->last_direction == VEK_TRACE_IN && w->last_in == kNak && bytes[0] == kEnq) ++w->retries;
        w->out.insert(w->out.end(), bytes, bytes + count);
        w->last_write.assign(bytes, bytes + count);
    } else {
        w->last_in = bytes[count - 1];
    }
    w->last_direction = direction;
}

void VEK_CALL On_Progress(void* ctx, long done, long total) {
    static_cast<std::vector<std::pair<long, long>>*>(ctx)->emplace_back(done, total);
}

void VEK_CALL On_Message(void* ctx, const char* message) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(message);
}

// A terminal with records in data files 0 and 4 that a download must clear.
sim::TerminalState Holding_State() {
    sim::TerminalState state = sim::Sample_State(6, 2);
    sim::Fill_Sample(state.files[4], 3, 1);
    return state;
}

// What a case records: the host's bytes and the library's messages.
struct DownloadCase {
    Wire wire;
    std::vector<std::string> messages;
};

class DownloadE2eTest : public SimE2eTest<DownloadCase> {
protected:
    void Start(SimSetup setup, unsigned wait_ms = 200) {
        SimE2eTest::Start(std::move(setup), wait_ms);
        extras() = DownloadCase{};
        VEK_Set_Trace_Handler(&On_Trace, &wire());
        VEK_Set_Message_Handler(&On_Message, &messages());
        VEK_Remot_Set_Debug_On();
    }
    sim::PtyServer& server() { return term().Server(); }
    Wire& wire() { return extras().wire; }
    const Wire& wire() const { return extras().wire; }
    std::vector<std::string>& messages() { return extras().messages; }
    std::string Stored_Task() {
        return server().With_Terminal([](sim::Terminal& t) { return sim::Task_File_Text(t.State()); });
    }
    std::string Stored_Free_Task() {
        return server().With_Terminal([](sim::Terminal& t) { return sim::Free_Task_Text(t.State().task); });
    }
    std::size_t Sections_Held() {
        return server().With_Terminal([](sim::Terminal& t) { return t.State().task.sections.size(); });
    }
    std::size_t Records(int file) {
        return server().With_Terminal(
            [file](sim::Terminal& t) { return t.State().files[static_cast<std::size_t>(file)].records.size(); });
    }
    bool Terminal_Online() {
        return server().With_Terminal([](sim::Terminal& t) { return t.Online(); });
    }
    bool Sent_Command(const std::string& text) {
        return server().With_Terminal([&](sim::Terminal& t) {
            const auto& c = t.Commands();
            return std::find(c.begin(), c.end(), text) != c.end();
        });
    }
    // The task stream is closed: a new one opens and closes again.
    static void Expect_Task_Stream_Closed() {
        EXPECT_EQ(VEK_Download_Openfile(Sample_Path("small.tsk").c_str()), 1);
        EXPECT_EQ(VEK_Download_Finish(), 1);
    }
    bool Last_Sent_Is_Esc() const { return !wire().last_write.empty() && wire().last_write.back() == kEsc; }
};

TEST_F(DownloadE2eTest, EverySampleArrivesByteForByte) {
    for (const char* name : {"small.tsk", "full.tsk"}) {
        SCOPED_TRACE(name);
        Fresh();
        Start({Holding_State()});
        std::vector<std::pair<long, long>> progress;
        VEK_Set_Progress_Handler(&On_Progress, &progress);
        EXPECT_EQ(VEK_Download_File(Sample_Path(name).c_str()), 1);
        EXPECT_TRUE(messages().empty()) << messages().front();
        EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path(name)));
        for (int i = 0; i < 9; ++i) EXPECT_EQ(Records(i), 0u) << "data file " << i;
        EXPECT_EQ(wire().give_ups, 0u);
        EXPECT_TRUE(Last_Sent_Is_Esc());
        EXPECT_TRUE(Eventually([&] { return !Terminal_Online(); }));

        // Blocks sent, counted up to the total, which never changes.
        ASSERT_FALSE(progress.empty());
        const long total = progress.back().second;
        EXPECT_EQ(progress.back().first, total);
        for (std::size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i].second, total);
            if (i > 0) {
                EXPECT_GE(progress[i].first, progress[i - 1].first);
            }
        }
        Expect_Task_Stream_Closed();
    }
}

// VEK_Download_Stop from the progress handler: no block after the one just
// acknowledged, ESC, result 0 with no code and no message; a request made
// while no download runs is forgotten by the next.
void VEK_CALL Stop_At_Three(void* ctx, long done, long) {
    *static_cast<long*>(ctx) = done;
    if (done == 3) VEK_Download_Stop();
}

TEST_F(DownloadE2eTest, StopFromTheProgressHandlerEndsAtTheBlockBoundary) {
    for (const char* path : {"full.tsk", "free.txt"}) {
        SCOPED_TRACE(path);
        Fresh();
        Start({Holding_State()});
        long done = 0;
        VEK_Set_Progress_Handler(&Stop_At_Three, &done);
        const bool free = std::string(path) == "free.txt";
        const int result = free ? VEK_Download_Freetask(Sample_Path(path).c_str())
                                : VEK_Download_File(Sample_Path(path).c_str());
        EXPECT_EQ(result, 0);
        EXPECT_EQ(done, 3);  // no block after the third
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        EXPECT_TRUE(messages().empty()) << messages().front();
        EXPECT_TRUE(Last_Sent_Is_Esc());
        Expect_Task_Stream_Closed();
        EXPECT_EQ(Records(0), 0u);  // cleared before the first block

        // Asked while none runs: the next download does not see it (on the
        // port opened again, as the next host program would).
        VEK_Set_Progress_Handler(nullptr, nullptr);
        VEK_Remot_Close_Comm();
        VEK_Remot_Open_Comm();
        VEK_Download_Stop();
        EXPECT_EQ(free ? VEK_Download_Freetask(Sample_Path(path).c_str())
                       : VEK_Download_File(Sample_Path(path).c_str()),
                  1);
    }
}

TEST_F(DownloadE2eTest, FreeTaskArrivesByteForByteAndClearsDataFileZeroOnly) {
    Start({Holding_State()});
    std::vector<std::pair<long, long>> progress;
    VEK_Set_Progress_Handler(&On_Progress, &progress);
    EXPECT_EQ(VEK_Download_Freetask(Sample_Path("free.txt").c_str()), 1);
    EXPECT_EQ(Stored_Free_Task(), Read_Whole(Sample_Path("free.txt")));
    EXPECT_EQ(server().With_Terminal([](sim::Terminal& t) { return t.State().task.Free_Task_Name(); }), "free");
    EXPECT_EQ(Records(0), 0u);
    EXPECT_EQ(Records(4), 3u);
    EXPECT_TRUE(Last_Sent_Is_Esc());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, progress.back().second);
    Expect_Task_Stream_Closed();
}

// A path of folders before the task name (the last part, at most 12
// characters) is opened as given.
TEST_F(DownloadE2eTest, LongPathsWithATaskNameOfTwelve) {
    const std::filesystem::path dir = folder().path() / "a folder with a long name" / "and one more";
    std::filesystem::create_directories(dir);
    const std::string task = (dir / "WAREHOUS.TSK").string();
    std::filesystem::copy_file(Sample_Path("small.tsk"), task);
    Start({sim::Sample_State(1, 1)});
    EXPECT_EQ(VEK_Download_File(task.c_str()), 1);
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("small.tsk")));
    EXPECT_EQ(server().With_Terminal([](sim::Terminal& t) { return t.State().task.Task_Name(); }), "WAREHOUS");
}

// NAKs on header and body blocks of several sections: each NAKed block is
// sent again after an ENQ, and the task arrives whole.
TEST_F(DownloadE2eTest, NaksAreRecovered) {
    struct Case {
        std::vector<std::string> faults;
        std::size_t naks;
    };
    const Case cases[] = {
        {{}, 0},
        {{"nak@block:CGS.0"}, 1},
        {{"nak@block:CF3.0", "nak@block:CF3.2#1-3", "nak@block:CF8.1"}, 5},
        {{"nak@block:CGV.1#1-9"}, 9},  // one short of giving up
        {{"nak@block:CGC.0", "nak@block:CGP4.3#1-2", "nak@block:CGTB.1", "nak@block:CGTC.0", "nak@block:CGTR.8"}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.naks);
        Fresh();
        Start({Holding_State(), c.faults});
        ASSERT_EQ(VEK_Download_File(Sample_Path("full.tsk").c_str()), 1);
        EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("full.tsk")));
        EXPECT_EQ(wire().give_ups, 0u);
        EXPECT_EQ(wire().retries, c.naks);
    }
}

// Ten NAKs on one block: DC3, the section fails, nothing after it is sent,
// the file is closed and the terminal taken offline.
TEST_F(DownloadE2eTest, TenNaksFailTheSection) {
    Start({Holding_State(), {"nak@block:CF2.1#*"}});
    EXPECT_EQ(VEK_Download_File(Sample_Path("full.tsk").c_str()), 0);
    EXPECT_EQ(wire().give_ups, 1u);
    EXPECT_FALSE(Sent_Command("CF3"));
    EXPECT_FALSE(Sent_Command("CGV"));
    EXPECT_EQ(Sections_Held(), 1u);  // form 1; form 2 was dropped
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages().back(), "Download Dataform Error");
    EXPECT_TRUE(Last_Sent_Is_Esc());
    Expect_Task_Stream_Closed();
}

// A terminal that falls silent: the download fails with -4 where the wait
// ran out, the task file is closed, and ESC is sent whenever the download
// got past opening the file; the next download on the same line works.
TEST_F(DownloadE2eTest, SilenceFailsCleanly) {
    struct Case {
        const char* fault;
        const char* message;  // the last one shown; nullptr: none expected
        bool esc;
        bool cleared;     // the data files were cleared
        bool any_section; // the announcement was sent
    };
    const Case cases[] = {
        {"silent@online:enq", "Read Time Out", false, false, false},
        {"silent@reply:RX", "Read Time Out", true, false, false},
        {"silent@block:CGS.0", "Download Barcode Error", true, true, true},
        {"silent@block:CF2.1", "Download Dataform Error", true, true, true},
        {"silent@prompt:CGV", "Download Variable Error", true, true, true},
        {"silent@block:CGP3.0", "Download Procedure Error", true, true, true},
        {"silent@prompt:CGT", "Download Table Error", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Fresh();
        Start({Holding_State(), {c.fault}}, 200);
        EXPECT_EQ(VEK_Download_File(Sample_Path("full.tsk").c_str()), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_READ_TIMEOUT);
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), c.message);
        EXPECT_EQ(Last_Sent_Is_Esc(), c.esc);
        if (c.esc) {
            EXPECT_TRUE(Eventually([&] { return !Terminal_Online(); }));
        }
        EXPECT_EQ(Records(0) == 0, c.cleared);
        EXPECT_EQ(Sent_Command("CGS"), c.any_section);
        Expect_Task_Stream_Closed();

        // The line is usable again (each fault fires once): the whole task
        // goes through.
        EXPECT_EQ(VEK_Download_File(Sample_Path("full.tsk").c_str()), 1);
        EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("full.tsk")));
    }
}

// A closing byte that never comes does not fail a section: the rest goes on.
TEST_F(DownloadE2eTest, SilentClosingByteIsNoFailure) {
    Start({sim::Sample_State(1, 1), {"silent@closing:CGV", "silent@closing:CF1"}}, 200);
    EXPECT_EQ(VEK_Download_File(Sample_Path("full.tsk").c_str()), 1);
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("full.tsk")));
}

// A task file that ends inside a section fails that section: the sections
// before it arrived, it and what follows did not, and the file is closed.
TEST_F(DownloadE2eTest, TruncatedTaskFileFailsItsSection) {
    const std::string full = Read_Whole(Sample_Path("full.tsk"));
    struct Case {
        std::size_t lines;  // lines kept
        const char* message;
        std::size_t sections;  // sections the terminal holds afterwards
    };
    const std::size_t form3 = Line_Of(full, "###FORMFILE", 3);
    const std::size_t variables = Line_Of(full, "###VARIABLE");
    const std::size_t constants = Line_Of(full, "###CONSTANT");
    const std::size_t table1 = Line_Of(full, "###TBLFILE");
    ASSERT_TRUE(form3 != 0 && variables != 0 && constants != 0 && table1 != 0);
    const Case cases[] = {
        {1, "Download Barcode Error", 0},               // no barcode settings line
        {form3 + 2, "Download Dataform Error", 2},      // form 3 header and one line of five
        {variables + 1, "Download Variable Error", 8},  // the header alone
        {constants + 2, "Download Constant Error", 9},  // one constant of four
        {table1 + 4, "Download Table Error", 18},       // name, header and two of six cells
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Fresh();
        folder().Write("CUT.TSK", First_Lines(full, c.lines));
        Start({sim::Sample_State(2, 2)}, 200);
        EXPECT_EQ(VEK_Download_File("CUT.TSK"), 0);
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), c.message);
        EXPECT_EQ(Sections_Held(), c.sections);
        EXPECT_TRUE(Last_Sent_Is_Esc());
        Expect_Task_Stream_Closed();
        EXPECT_EQ(VEK_Download_File(Sample_Path("small.tsk").c_str()), 1);
        EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("small.tsk")));
    }
}

// Files the library refuses: nothing is cleared, no ESC.
TEST_F(DownloadE2eTest, FilesThatAreNotTaskFiles) {
    for (const char* path : {"MISSING.TSK", "SPACE.TSK", "EMPTY.TSK"}) {
        SCOPED_TRACE(path);
        Fresh();
        folder().Write("SPACE.TSK", "###TASKFILE \n");
        folder().Write("EMPTY.TSK", "");
        Start({Holding_State()});
        EXPECT_EQ(VEK_Download_File(path), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_TASK_FILE);
        EXPECT_FALSE(Last_Sent_Is_Esc());
        EXPECT_TRUE(Terminal_Online());  // left online, as the library leaves it
        EXPECT_EQ(Records(0), 6u);
        EXPECT_FALSE(Sent_Command("CK0"));
    }
}

// The steps one by one, as a host drives them.
TEST_F(DownloadE2eTest, StepByStep) {
    Start({Holding_State()});
    ASSERT_EQ(VEK_Remot_Online(), 1);
    ASSERT_EQ(VEK_Download_Openfile(Sample_Path("full.tsk").c_str()), 1);
    EXPECT_EQ(VEK_Download_Checkdata(), 2);
    EXPECT_EQ(VEK_Download_Deletedata(), 1);
    EXPECT_EQ(VEK_Download_Checkdata(), 1);
    EXPECT_EQ(VEK_Download_Barcode(), 1);
    EXPECT_EQ(VEK_Download_Dataform(), 1);
    EXPECT_EQ(VEK_Download_Variable(), 1);
    EXPECT_EQ(VEK_Download_Constant(), 1);
    EXPECT_EQ(VEK_Download_Procdure(), 1);
    EXPECT_EQ(VEK_Download_Table(), 1);
    EXPECT_EQ(VEK_Download_Finish(), 1);
    EXPECT_EQ(VEK_Download_Finish(), 1);
    EXPECT_EQ(VEK_Remot_Offline(), 1);
    EXPECT_EQ(Stored_Task(), Read_Whole(Sample_Path("full.tsk")));
}

}  // namespace
}  // namespace vek::test
