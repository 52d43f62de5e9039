// The terminal's side of a task download, byte by byte: section commands,
// the prompt / block / ACK exchange with NAK and retries, how the header
// decides the number of blocks, and the task it stores.
#include <gtest/gtest.h>

#include <filesystem>

#include "state_folder.h"
#include "support/temp_folder.h"
#include "task_host.h"
#include "task_text.h"

using namespace simtest;
using vek::sim::Terminal;
using Mode = vek::sim::Terminal::Mode;

namespace {

constexpr std::uint8_t P = Terminal::kPromptByte;
constexpr std::uint8_t C = Terminal::kClosingByte;

std::string Sample(const char* name) { return Read_File(std::string(VEK_SAMPLES_DIR) + "/" + name); }

B Padded(const std::string& text, std::size_t size) {
    B b = Str(text);
    b.resize(size, 0);
    return b;
}

B Cell(const std::string& text) { return Cat({Str(text), {0}}); }

}  // namespace

TEST(Download, SectionExchangesByteByByte) {
    Terminal t = Online();
    // Announcement: prompt, 10-byte block, ACK, one closing byte.
    EXPECT_EQ(Feed(t, Frame("CGS")), (B{ctl::ACK, ctl::ACK, P}));
    EXPECT_EQ(t.Current_Mode(), Mode::SectionBlockIn);
    EXPECT_EQ(Feed(t, Counted(Cat({Padded("ORDERS", 8), {'K', '1'}}))), (B{ctl::ACK, C}));
    EXPECT_EQ(t.Current_Mode(), Mode::Online);
    EXPECT_EQ(t.State().task.Task_Name(), "ORDERS");

    // A form of two lines: header, each line with its own prompt.
    EXPECT_EQ(Feed(t, Frame("CF3")), (B{ctl::ACK, ctl::ACK, P}));
    EXPECT_EQ(Feed(t, Counted(Padded("FORM     2", 19))), (B{ctl::ACK, P}));
    EXPECT_EQ(Feed(t, Counted(Padded("A", 68))), (B{ctl::ACK, P}));
    EXPECT_EQ(Feed(t, Counted(Padded("B", 68))), (B{ctl::ACK, C}));
    ASSERT_EQ(t.State().task.sections.size(), 1u);
    EXPECT_EQ(t.State().task.sections[0].command, "CF3");
    EXPECT_EQ(t.State().task.sections[0].blocks.size(), 3u);

    // A count of 0: the header alone, then the closing byte.
    EXPECT_EQ(Feed(t, Cat({Frame("CGC"), Counted(Padded("0", 13))})), (B{ctl::ACK, ctl::ACK, P, ctl::ACK, C}));
    // The tables' announcement is a plain command.
    EXPECT_EQ(Feed(t, Frame("CGF")), (B{ctl::ACK, ctl::ACK}));
    EXPECT_EQ(t.State().task.Sections_Held(), 2u);
}

TEST(Download, HeaderCountsDecideTheBlocks) {
    struct Case {
        const char* command;
        B header;
        std::size_t body;
        B line;
    } cases[] = {
        {"CF1", Padded("NAME     12X", 19), 12, Padded("x", 68)},
        {"CF2", Padded("NAME      3", 19), 3, Padded("x", 68)},  // leading space skipped
        {"CF8", Padded("NAME", 19), 0, {}},                      // no digits: 0
        {"CGV", Padded("  2 VARS", 13), 2, Padded("01", 42)},
        {"CGC", Padded("99999", 13), 65535, Padded("c", 20)},    // saturates
        {"CGP1", Padded("12345678 PROC", 37), 12345, Padded("p", 30)},  // first 5 characters only
        {"CGTA", Padded("    12 3", 10), 36, Cell("v")},          // 12 rows, 3 columns
        {"CGTB", Padded("     123", 10), 123 * 23, Cell("v")},    // rows run into the columns
        {"CGTC", Padded("0     5", 10), 0, {}},                   // no rows: no cells
        {"CGT", Padded("1     1", 10), 1, Cell("")},               // no name; an empty cell
        {"CF0", Str("FREE     03 1"), 3, Padded("x", 68)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Terminal t = Online();
        ASSERT_EQ(Feed(t, Frame(c.command)), (B{ctl::ACK, ctl::ACK, P}));
        B got = Feed(t, Counted(c.header));
        for (std::size_t i = 0; i < c.body; ++i) {
            ASSERT_EQ(got, (B{ctl::ACK, P})) << "before line " << i;
            got = Feed(t, Counted(c.line));
        }
        EXPECT_EQ(got, (B{ctl::ACK, C}));
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
        EXPECT_EQ(t.State().task.Sections_Held(), 1u);
    }
}

TEST(Download, CommandsOutsideTheirRangeAreRefused) {
    for (const char* cmd : {"CF", "CF9", "CF12", "CGP", "CGP0", "CGP9", "CGP12", "CGTAB", "CGSX"}) {
        SCOPED_TRACE(cmd);
        Terminal t = Online();
        EXPECT_EQ(Feed(t, Frame(cmd)), (B{ctl::ACK, ctl::NAK}));
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
    }
}

TEST(Download, NakRetryAndGivingUp) {
    Terminal t = Online();
    Feed(t, Frame("CGV"));
    B header = Padded("1", 13);
    // Bad checksum, then the wrong size: NAK each time; ENQ brings a new prompt.
    B bad = Counted(header);
    bad.back() ^= 1;
    EXPECT_EQ(Feed(t, bad), B{ctl::NAK});
    EXPECT_EQ(t.Current_Mode(), Mode::SectionNakSent);
    EXPECT_EQ(Feed(t, ctl::ACK), B{});  // not a retry request
    EXPECT_EQ(Feed(t, ctl::ENQ), B{P});
    EXPECT_EQ(Feed(t, Counted(Padded("1", 12))), B{ctl::NAK});
    EXPECT_EQ(Feed(t, ctl::ENQ), B{P});
    EXPECT_EQ(Feed(t, Counted(header)), (B{ctl::ACK, P}));
    // The line: refused, then the host gives up with DC3.
    EXPECT_EQ(Feed(t, Counted(Padded("01", 41))), B{ctl::NAK});
    EXPECT_EQ(Feed(t, ctl::DC3), B{});
    EXPECT_EQ(t.Current_Mode(), Mode::Online);
    EXPECT_EQ(t.State().task.Sections_Held(), 0u);  // a section cut short is not kept
    // The terminal takes the next command normally.
    EXPECT_EQ(Feed(t, Frame("RD")), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("01-01-00")}));
}

// ESC where a block from the host is due (a host that stopped its
// download) takes the terminal offline like ESC anywhere else: the part
// half sent is dropped, and the next frame is not taken as a command.
TEST(Download, EscInsteadOfABlockTakesTheTerminalOffline) {
    struct Case {
        const char* name;
        B before;  // after the handshake, then ESC
    } cases[] = {
        {"the announcement", Frame("CGS")},
        {"a form's header", Frame("CF1")},
        {"a form's line", Cat({Frame("CF1"), Counted(Padded("FORM     2", 19)), Counted(Padded("A", 68))})},
        {"a table's header", Frame("CGTA")},
        {"the settings", Frame("BF")},
        {"the ambles", Frame("BP")},
        {"a block again after NAK", Cat({Frame("CGV"), Bad_Counted(Padded("1", 13))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t = Online();
        Feed(t, c.before);
        EXPECT_EQ(Feed(t, ctl::ESC), B{});
        EXPECT_FALSE(t.Online());
        EXPECT_EQ(t.Current_Mode(), Mode::Offline);
        EXPECT_EQ(t.State().task.Sections_Held(), 0u);
        // Offline: ENQ is answered, the frame's text is not taken.
        EXPECT_EQ(Feed(t, Frame("RD")), B{ctl::ACK});
        EXPECT_EQ(Feed(t, B{ctl::ENQ, 'U', 'T'}), (B{ctl::ACK, ctl::BEL, ctl::ACK}));
        EXPECT_EQ(Feed(t, Frame("RD")), Cat({{ctl::ACK, ctl::ACK}, Text_Reply("01-01-00")}));
    }
}

// A table cell of 27 bytes has the length byte 0x1B: where a cell is due,
// that byte is its length (cells are the one block that may be 27 long).
TEST(Download, TwentySevenByteCellIsNoEsc) {
    Terminal t = Online();
    Feed(t, Cat({Frame("CGTA"), Counted(Padded("    1  1", 10))}));
    const B cell = Cell("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_EQ(Counted(cell)[0], 0x1B);
    EXPECT_EQ(Feed(t, Counted(cell)), (B{ctl::ACK, C}));
    EXPECT_TRUE(t.Online());
    ASSERT_EQ(t.State().task.sections.size(), 1u);
    EXPECT_EQ(t.State().task.sections[0].blocks.at(1), std::string(cell.begin(), cell.end()));
}

TEST(Download, SevenBitLineTakesTheMaskedSum) {
    vek::sim::LineFormat seven;
    seven.data_bits = 7;
    Terminal t = Online({}, seven);
    Feed(t, Frame("CGC"));
    // The host sends the full 8-bit sum (0xE8); the line drops its bit 7.
    B header(13, 'z');
    header[0] = '0';
    unsigned sum = 0;
    for (auto b : header) sum += b;
    B wire = Cat({{13}, header, {static_cast<std::uint8_t>(sum & 0xFF)}});
    EXPECT_EQ(Feed(t, wire), (B{ctl::ACK, C}));
}

TEST(Download, SampleTasksComeBackByteForByte) {
    for (const char* name : {"small.tsk", "full.tsk"}) {
        SCOPED_TRACE(name);
        const std::string text = Sample(name);
        ASSERT_FALSE(text.empty());
        Terminal t = Online(vek::sim::Sample_State(4, 2));
        const HostTask task = Host_Task(text, name);
        ASSERT_TRUE(Download(t, task));
        EXPECT_EQ(vek::sim::Task_File_Text(t.State()), text);
        EXPECT_EQ(t.State().Total_Records(), 0u);
        EXPECT_EQ(t.State().task.Task_Name(), std::string(name).substr(0, std::string(name).size() - 4));
        EXPECT_EQ(t.State().task.Sections_Held(), task.sections.size());
        EXPECT_EQ(vek::sim::Status_Text(t.State()).substr(232, 4),
                  (task.sections.size() < 10 ? "000" : "00") + std::to_string(task.sections.size()));
    }
}

TEST(Download, FreeTaskIsKeptApart) {
    const std::string text = Sample("free.txt");
    Terminal t = Online();
    const HostSection free = Host_Free_Task(text, "free.txt");
    EXPECT_EQ(free.blocks[0], Str("free     04 1"));
    EXPECT_EQ(Feed(t, Frame("CK0")), (B{ctl::ACK, ctl::ACK}));
    ASSERT_TRUE(Send_Section(t, free));
    const auto& task = t.State().task;
    EXPECT_TRUE(task.free_task_held);
    EXPECT_EQ(task.free_header, std::string("free     04 1"));
    EXPECT_EQ(task.Free_Task_Name(), "free");
    EXPECT_EQ(vek::sim::Free_Task_Text(task), text);
    EXPECT_TRUE(task.sections.empty());
    // A later announcement starts a new task; the free task stays.
    ASSERT_TRUE(Send_Section(t, HostSection{"CGS", {Padded("NEXT", 10)}}));
    EXPECT_TRUE(t.State().task.free_task_held);
}

TEST(Download, RenderingOfBlocks) {
    EXPECT_EQ(vek::sim::Block_Line(std::string("AB\0\0X\0\0", 7)), "AB  X");
    EXPECT_EQ(vek::sim::Block_Line(std::string(5, '\0')), "");
    vek::sim::TerminalState s;
    s.settings[0] = 0xA5;
    s.task.announcement = std::string("T\0\0\0\0\0\0\0AZ", 10);
    s.amble2 = "BYE";
    s.task.sections = {{"CGTq", {"01    01", std::string("\0", 1)}},  // an empty cell
                       {"CGP2", {"1", "END"}},
                       {"CF2", {"F 0"}}};
    EXPECT_EQ(vek::sim::Task_File_Text(s),
              "###TASKFILE\nA:5" + std::string(32, '0') + "Z\nPREAMBLE\nPOSTAMBLE  BYE\n"
              "###FORMFILE\nF 0\n###PCDFILE\n1\nEND\n###TBLFILE\nq\n01    01\n\n");
    // A section sent again replaces the one held.
    Terminal t = Online(s);
    ASSERT_TRUE(Send_Section(t, HostSection{"CF2", {Padded("G        0", 19)}}));
    EXPECT_EQ(t.State().task.sections.size(), 3u);
    EXPECT_NE(vek::sim::Task_File_Text(t.State()).find("###FORMFILE\nG        0\n"), std::string::npos);
}

TEST(Download, FaultsAtBlocksPromptsAndClosing) {
    const B header = Padded("2", 13), line = Padded("01", 42);
    {
        // Three refusals of the first line, then it goes through.
        Terminal t = Online({}, {}, Plan({"nak@block:CGV.1#1-3"}));
        Feed(t, Cat({Frame("CGV"), Counted(header)}));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Feed(t, Counted(line)), B{ctl::NAK});
            EXPECT_EQ(Feed(t, ctl::ENQ), B{P});
        }
        EXPECT_EQ(Feed(t, Counted(line)), (B{ctl::ACK, P}));
        EXPECT_EQ(Feed(t, Counted(line)), (B{ctl::ACK, C}));
        EXPECT_EQ(t.State().task.sections.size(), 1u);
    }
    {
        // Silence instead of the second prompt: the section is dropped and
        // the terminal is ready for the host's next command.
        Terminal t = Online({}, {}, Plan({"silent@prompt:CGV.2"}));
        Feed(t, Cat({Frame("CGV"), Counted(header)}));
        EXPECT_EQ(Feed(t, Counted(line)), B{ctl::ACK});
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
        EXPECT_EQ(Feed(t, Frame("CGC")), (B{ctl::ACK, ctl::ACK, P}));
        EXPECT_TRUE(t.State().task.sections.empty());
    }
    {
        // No closing byte: the section is kept all the same.
        Terminal t = Online({}, {}, Plan({"silent@closing:CGV"}));
        EXPECT_EQ(Feed(t, Cat({Frame("CGV"), Counted(header), Counted(line), Counted(line)})),
                  (B{ctl::ACK, ctl::ACK, P, ctl::ACK, P, ctl::ACK, P, ctl::ACK}));
        EXPECT_EQ(t.State().task.sections.size(), 1u);
    }
    {
        // No answer to the header: the host gives up; so does the terminal.
        Terminal t = Online({}, {}, Plan({"silent@block:CGV.0"}));
        EXPECT_EQ(Feed(t, Cat({Frame("CGV"), Counted(header)})), (B{ctl::ACK, ctl::ACK, P}));
        EXPECT_EQ(t.Current_Mode(), Mode::Online);
    }
}

TEST(Download, ListenerSeesEachStepAndTheFolderHoldsTheTask) {
    namespace fs = std::filesystem;
    const vek::test::TempFolder folder;
    const fs::path dir = folder.path() / "state";
    const std::string text = Sample("small.tsk");
    Terminal t = Online();
    std::vector<std::size_t> held;
    t.Set_Task_Listener([&](const vek::sim::TerminalState& s) {
        held.push_back(s.task.Sections_Held());
        std::string err;
        ASSERT_TRUE(vek::sim::Save_Task(dir.string(), s, &err)) << err;
    });
    ASSERT_TRUE(Download(t, Host_Task(text, "small.tsk")));
    // CGS, BF, BP, the form, the variables.
    EXPECT_EQ(held, (std::vector<std::size_t>{0, 0, 0, 1, 2}));
    EXPECT_EQ(Read_File((dir / "task.txt").string()), text);
    EXPECT_EQ(Read_File((dir / "freetask.txt").string()), "");
    // What the folder keeps loads back into the same task.
    vek::sim::TerminalState loaded;
    std::string err;
    ASSERT_TRUE(vek::sim::Load_State(dir.string(), loaded, &err)) << err;
    loaded.settings = t.State().settings;
    loaded.amble1 = t.State().amble1;
    loaded.amble2 = t.State().amble2;
    EXPECT_EQ(vek::sim::Task_File_Text(loaded), text);
}
