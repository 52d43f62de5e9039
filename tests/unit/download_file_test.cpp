// The one-call download and its steps: the whole conversation of a small
// task file byte for byte, and every way the download stops.
#include <filesystem>
#include <string>

#include "support/download_fixture.h"

namespace vek::test {
namespace {

// Between S and E stand 34 nibble characters, 16 + 16 + 2, which make the 17 settings bytes.
const std::string kSettingsLine = "S0123456789:;<=>?0123456789:;<=>?01E\n";
// Each count in a section header must match the lines below it, since the library reads as many
// lines as the header says. Changing a line here means changing kSections or kTable and the 15
// progress blocks as well.
const std::string kTaskText = "###TASKFILE\n" + kSettingsLine +
                              "PREAMBLE:  HELLO\n"
                              "POSTAMBLE: BYE\n"
                              "###FORMFILE\n"
                              "FORM1    2  xyz\n"
                              "AB       X  \n"
                              "F2\n"
                              "###VARIABLE\n"
                              "1\n"
                              "V1 x\n"
                              "###CONSTANT\n"
                              "1\n"
                              "CONST1\n"
                              "###PCDFILE\n"
                              "1\n"
                              "PROC LINE\n"
                              "###TBLFILE\n"
                              "A\n"
                              "    1  2\n"
                              "c1\n"
                              "c2\n";

// kSettingsLine packed two characters to a byte by their low four bits: '0' '1' gives 0x01 and ':'
// ';' gives 0xAB.
const Bytes kSettingsBlock = B({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB,
                                0xCD, 0xEF, 0x01});
// The second field is 11 bytes wide, one more than the first. It is written as "BYE" padded to 10
// plus one zero, which brings the block to 23 bytes.
const Bytes kAmble = Cat({B({5}), Pad("HELLO", 10), B({3}), Pad("BYE", 10), B({0})});

// One section the way both sides see it: command, header, lines, closing byte.
struct Section {
    // The header and lines are held already padded to their width on the wire, so the host and
    // terminal scripts can both be built from the same entry.
    std::string command;
    Bytes header;
    std::vector<Bytes> lines;
};

// Listed in the order they are sent. In a form line the blanks travel as zero bytes, so "AB
// X  " becomes AB, seven zeros, X and 58 zeros, 68 in all. Headers and variable lines keep their
// inner blanks, as "V1 x" does.
const std::vector<Section> kSections = {
    {"CF1", Pad("FORM1    2  xyz", 19),
     {Cat({B("AB"), Bytes(7, 0), B("X"), Bytes(58, 0)}), Pad("F2", 68)}},
    {"CGV", Pad("1", 13), {Pad("V1 x", 42)}},
    {"CGC", Pad("1", 13), {Pad("CONST1", 20)}},
    {"CGP1", Pad("1", 37), {Pad("PROC LINE", 30)}},
};
// Kept out of kSections because the CGF command goes out between the procedures and the table.
const Section kTable = {"CGTA", Pad("    1  2", 10), {Pad("c1", 3), Pad("c2", 3)}};

// The barcode step on the host side and on the terminal side.
Bytes Host_Barcode(const Bytes& announcement) {
    // The settings are read between the announcement and the BF block, because a settings write
    // first asks the terminal which form it uses.
    return Cat({Frame("CGS"), Block_Sent(announcement), Settings_Request(), Frame("BF"), Counted(kSettingsBlock),
                Frame("BP"), Counted(kAmble)});
}
// The byte 'b' closes the announcement. The answers stand in the order in which Host_Barcode asks
// for them, and a change to one function needs the same change in the other.
Bytes Terminal_Barcode() { return Cat({kAccept, Block_Taken(), B({'b'}), Settings_Answer(), kAccept, B({0x06}), kAccept, B({0x06})}); }

Bytes Host_Section(const Section& s) {
    Bytes out = Cat({Frame(s.command), Block_Sent(s.header)});
    for (const Bytes& l : s.lines) out = Cat({out, Block_Sent(l)});
    return out;
}
// fail: the answer to the header block ('x': neither ACK nor NAK), or 0.
Bytes Terminal_Section(const Section& s, std::uint8_t fail = 0) {
    // A failing script ends at the header: no answers for the lines and no closing byte are
    // queued, as the host is expected to stop there.
    if (fail != 0) return Cat({kAccept, B({'p', fail})});
    Bytes out = Cat({kAccept, Block_Taken()});
    for (std::size_t i = 0; i < s.lines.size(); ++i) out = Cat({out, Block_Taken()});
    // One closing byte follows the last line of a section, after the answers to the header and to
    // each line.
    return Cat({out, B({'c'})});
}

Bytes Host_Start() { return Cat({Handshake(), Settings_Request(), Status_Request()}); }
Bytes Terminal_Start(const std::string& status) { return Cat({Handshake_Answer(), Settings_Answer(), Status_Answer(status)}); }
// Nine commands, CK0 to CK8, each with its own frame. Terminal_Clear queues the nine answers to
// match.
Bytes Host_Clear() {
    Bytes out;
    for (char c = '0'; c <= '8'; ++c) out = Cat({out, Frame(std::string("CK") + c)});
    return out;
}
Bytes Terminal_Clear() {
    Bytes out;
    for (int i = 0; i < 9; ++i) out = Cat({out, kAccept});
    return out;
}
const std::string kEmpty = Status_Text({});
// The announcement holds the file name without its extension, zero-padded to 8 bytes, then "SE":
// 10 bytes for ORDERS.TXT.
const Bytes kOrdersAnnouncement = Cat({Pad("ORDERS", 8), B("SE")});

// The final 0x1B is the ESC that takes the terminal offline. Terminal_Whole has no answer for it,
// as the host does not wait for one.
Bytes Host_Whole(const Bytes& announcement) {
    Bytes out = Cat({Host_Start(), Host_Clear(), Host_Barcode(announcement)});
    for (const Section& s : kSections) out = Cat({out, Host_Section(s)});
    return Cat({out, Frame("CGF"), Host_Section(kTable), B({0x1B})});
}
Bytes Terminal_Whole(const std::string& status) {
    Bytes out = Cat({Terminal_Start(status), Terminal_Clear(), Terminal_Barcode()});
    for (const Section& s : kSections) out = Cat({out, Terminal_Section(s)});
    return Cat({out, kAccept, Terminal_Section(kTable)});
}

using DownloadFileTest = DownloadTest;

// Both cases must give the same conversation: the CR of a CR LF ending may not reach the padded
// lines, and records already on the terminal neither stop the download nor alter the clearing.
TEST_F(DownloadFileTest, WholeDownloadOfASmallTaskFile) {
    std::string crlf;
    for (char c : kTaskText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        const char* name;
        std::string text;
        std::string status;
    };
    const Case cases[] = {
        {"LF, empty terminal", kTaskText, kEmpty},
        {"CR LF, terminal holding records", crlf, Status_Text(One_File(3, 120, 4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ProgressLog progress;
        VEK_Set_Progress_Handler(&ProgressLog::On_Progress, &progress);
        const std::string path = Write("ORDERS.TXT", c.text);
        Open();
        Push(Terminal_Whole(c.status));
        EXPECT_EQ(VEK_Download_File(path.c_str()), 1);
        EXPECT_EQ(Sent(), Host_Whole(kOrdersAnnouncement));
        EXPECT_EQ(dev().Pending(), 0u);
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        EXPECT_TRUE(log.texts.empty());
        Expect_Online(false);
        // Announcement, settings, amble; 3 + 2 + 2 + 2 + 3 section blocks.
        std::vector<std::pair<long, long>> expected;
        // The total is 15 from the first call on, so the blocks have to be counted before the
        // first of them is sent. The nine clearing commands are not part of the count.
        for (long i = 1; i <= 15; ++i) expected.emplace_back(i, 15);
        EXPECT_EQ(progress.calls, expected);
    }
}

// The folder name is longer than 12 characters, so the test also shows that the name limit applies
// to the last component and not to the whole path.
TEST_F(DownloadFileTest, PathWithFoldersIsOpenedWholeAndNamedByItsLastComponent) {
    std::filesystem::create_directories(folder.path() / "a long folder name");
    const std::string path = Write("a long folder name/ORDERS.TXT", kTaskText);
    Open();
    Push(Terminal_Whole(kEmpty));
    EXPECT_EQ(VEK_Download_File(path.c_str()), 1);
    EXPECT_EQ(Sent(), Host_Whole(kOrdersAnnouncement));
}

// Where a download stops, what it shows and what it leaves.
TEST_F(DownloadFileTest, FailuresAndMessages) {
    struct Case {
        const char* name;
        int failing;  // index into the transfers: 0 barcode ... 5 table
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"barcode", 0, {"Initial Error", "Download Barcode Error"}},
        {"forms", 1, {"Download Dataform Error"}},
        {"variables", 2, {"Download Variable Error"}},
        {"constants", 3, {"Download Constant Error"}},
        {"procedures", 4, {"Download Procedure Error"}},
        {"tables", 5, {"Download Table Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        log = MessageLog{};
        VEK_Remot_Set_Debug_On();
        const std::string path = Write("ORDERS.TXT", kTaskText);
        Open();
        Bytes terminal = Cat({Terminal_Start(kEmpty), Terminal_Clear()});
        Bytes host = Cat({Host_Start(), Host_Clear()});
        // The announcement gets 'x' as its answer, and the closing 'b' is still read. The settings
        // and ambles are then not attempted.
        if (c.failing == 0) {
            terminal = Cat({terminal, kAccept, B({'p', 'x', 'b'})});
            host = Cat({host, Frame("CGS"), Block_Sent(kOrdersAnnouncement)});
        } else {
            terminal = Cat({terminal, Terminal_Barcode()});
            host = Cat({host, Host_Barcode(kOrdersAnnouncement)});
        }
        // Adds the sections that go through before the failing one, with index 1 standing for
        // kSections[0]. For failing = 3 these are CF1 and CGV; for failing = 5 all four are added.
        for (int i = 1; i < c.failing && i <= 4; ++i) {
            const Section& s = kSections[static_cast<std::size_t>(i - 1)];
            const bool fails = i == c.failing;
            terminal = Cat({terminal, Terminal_Section(s, fails ? 'x' : 0)});
            host = Cat({host, fails ? Cat({Frame(s.command), Block_Sent(s.header)}) : Host_Section(s)});
        }
        // The failing section contributes its command and header alone. For failing = 3 that is
        // the CGC frame and its 13-byte header block.
        if (c.failing >= 1 && c.failing <= 4) {
            const Section& s = kSections[static_cast<std::size_t>(c.failing - 1)];
            terminal = Cat({terminal, Terminal_Section(s, 'x')});
            host = Cat({host, Frame(s.command), Block_Sent(s.header)});
        }
        // The table comes after CGF, so that command is accepted first and the failure falls on
        // the header of CGTA.
        if (c.failing == 5) {
            terminal = Cat({terminal, kAccept, Terminal_Section(kTable, 'x')});
            host = Cat({host, Frame("CGF"), Frame("CGTA"), Block_Sent(kTable.header)});
        }
        Push(terminal);
        EXPECT_EQ(VEK_Download_File(path.c_str()), 0);
        EXPECT_EQ(Sent(), Cat({host, B({0x1B})}));
        EXPECT_EQ(log.texts, c.messages);
        EXPECT_EQ(dev().Pending(), 0u);
        // Finishing still succeeds after a download that failed and has already sent its ESC.
        EXPECT_EQ(VEK_Download_Finish(), 1);
    }
}

// Up to this point the terminal has only been greeted. The download returns without an ESC, and
// after a good handshake the terminal is still online.
TEST_F(DownloadFileTest, StopsBeforeTheFile) {
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        bool handshake_ok;
        int code;
        std::vector<std::string> messages;
    };
    // An open failure and a wrong first line share the code -20, but just the open failure shows a
    // message. The first line must be exactly the marker with its line end: a trailing space,
    // lower case or a missing LF is refused.
    const Case cases[] = {
        {"handshake fails", kTaskText, false, -4, {"Read Time Out"}},
        {"file missing", "", true, -20, {"Open file Error"}},
        {"name part over 12 characters", "<long>", true, -20, {"Open file Error"}},
        {"first line with a space behind", "###TASKFILE \n" + kSettingsLine, true, -20, {}},
        {"first line lower case", "###taskfile\n", true, -20, {}},
        {"first line without LF", "###TASKFILE", true, -20, {}},
        {"empty file", "<empty>", true, -20, {}},
        // Only a regular file is a task file: a folder is no task (FIFOs
        // and devices: tests/unit/posix/fifo_and_device_test.cpp).
        {"folder", "<folder>", true, -20, {"Open file Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        log = MessageLog{};
        VEK_Remot_Set_Debug_On();
        const std::filesystem::path other = folder.path() / "T.TXT";
        // T.TXT may be left from an earlier case as a file, and one case needs a folder of that
        // name, so whatever is there goes first.
        std::filesystem::remove_all(other);
        std::string path;
        if (c.file.empty()) {
            path = (folder.path() / "NONE.TXT").string();
        } else if (c.file == "<long>") {
            // ORDERS1234.TXT has 14 characters. The file exists and its text is good, so the name
            // alone is the cause of the refusal.
            path = Write("ORDERS1234.TXT", kTaskText);
        } else if (c.file == "<folder>") {
            std::filesystem::create_directory(other);
            path = other.string();
        } else {
            path = Write("T.TXT", c.file == "<empty>" ? "" : c.file);
        }
        Open();
        if (c.handshake_ok) Push(Handshake_Answer());
        EXPECT_EQ(VEK_Download_File(path.c_str()), 0);
        // After an unanswered 0x05 the handshake sends 0x0D and gives up.
        EXPECT_EQ(Sent(), c.handshake_ok ? Handshake() : B({0x05, 0x0D}));  // no ESC
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
        EXPECT_EQ(log.texts, c.messages);
        VEK_Remot_Set_Debug_Off();
        Expect_Online(c.handshake_ok);
    }
}

// Sections are read in their fixed order only: a line that is not the
// marker the current reader looks for, nor one of a later reader, stops the
// reading for good, and a missing section is no failure.
TEST_F(DownloadFileTest, ReadingStopsAtTheFirstLineOutOfOrder) {
    const std::string leading = "###TASKFILE\n" + kSettingsLine + "PREAMBLE:  HELLO\nPOSTAMBLE: BYE\n";
    const std::string form = "###FORMFILE\nFORM1    1\nF1\n";
    const std::string variable = "###VARIABLE\n1\nV1\n";
    const Section form_sent = {"CF1", Pad("FORM1    1", 19), {Pad("F1", 68)}};
    const Section variable_sent = {"CGV", Pad("1", 13), {Pad("V1", 42)}};
    struct Case {
        const char* name;
        std::string text;
        std::vector<Section> sections;  // sent before "CGF"
    };
    // In the case with the form after the variables, the reader for forms has already had its
    // turn, so the form is left out and the download still returns 1. A caller cannot tell from
    // the result that part of the file was skipped.
    const Case cases[] = {
        {"only the four leading lines", leading, {}},
        {"a blank line after them", leading + "\n" + form + variable, {}},
        {"a blank line between two sections", leading + form + "\n" + variable, {form_sent}},
        {"a form after the variables", leading + variable + form, {variable_sent}},
        {"lines after the last section", leading + form + "anything\n###VARIABLE\n", {form_sent}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const std::string path = Write("ORDERS.TXT", c.text);
        Open();
        Bytes terminal = Cat({Terminal_Start(kEmpty), Terminal_Clear(), Terminal_Barcode()});
        Bytes host = Cat({Host_Start(), Host_Clear(), Host_Barcode(kOrdersAnnouncement)});
        for (const Section& s : c.sections) {
            terminal = Cat({terminal, Terminal_Section(s)});
            host = Cat({host, Host_Section(s)});
        }
        // The last answer is for CGF, which is sent even when no table follows.
        Push(Cat({terminal, kAccept}));
        EXPECT_EQ(VEK_Download_File(path.c_str()), 1);
        EXPECT_EQ(Sent(), Cat({host, B({0x05, 0x02, 'C', 'G', 'F', 0x03, 0x1B})}));
        EXPECT_EQ(dev().Pending(), 0u);
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
    }
}

// The check or the clearing fails: nothing of the task is sent, the file is
// closed and the terminal taken offline.
TEST_F(DownloadFileTest, FailedCheckOrClearingSendsNoTask) {
    struct Case {
        const char* name;
        Bytes before_silence;  // what the terminal sends, then a silence,
        Bytes after_silence;   // then this (empty: no silence)
        Bytes host;
        int code;
    };
    // The fourth answer, for CK3, is a refusal. The other five are queued because the host goes on
    // to CK8 before it reports the failure.
    const Bytes refused_ck3 =
        Cat({kAccept, kAccept, kAccept, B({'x', 0x15}), kAccept, kAccept, kAccept, kAccept, kAccept});
    // A timed-out settings read does not end the check: the status is still asked for, and the
    // download fails afterwards with -4. Refusals leave the code at 0.
    const Case cases[] = {
        // A frame that times out after the byte for its ENQ ends there.
        {"settings read times out", Cat({Handshake_Answer(), B({'x'})}), Status_Answer(kEmpty),
         Cat({Handshake(), Frame("RC"), Status_Request()}), -4},
        {"status read times out", Cat({Handshake_Answer(), Settings_Answer(), B({'x', 0x06})}), {}, Host_Start(), -4},
        {"status read refused", Cat({Handshake_Answer(), Settings_Answer(), B({'x', 0x15})}), {},
         Cat({Handshake(), Settings_Request(), Frame("RX")}), 0},
        {"one clearing refused", Cat({Terminal_Start(kEmpty), refused_ck3}), {}, Cat({Host_Start(), Host_Clear()}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const std::string path = Write("ORDERS.TXT", kTaskText);
        Open();
        Push(c.before_silence);
        // The silence has to sit between the two parts. Without it the status answer would be read
        // as the reply to the settings command.
        if (!c.after_silence.empty()) {
            dev().Push_Silence();
            Push(c.after_silence);
        }
        EXPECT_EQ(VEK_Download_File(path.c_str()), 0);
        EXPECT_EQ(Sent(), Cat({c.host, B({0x1B})}));
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
        EXPECT_EQ(dev().Pending(), 0u);
        Expect_Online(false);
    }
}

// Only the first line is checked before the terminal's data files are
// cleared: a file that ends too early (before a form's counted lines, or
// before its amble lines) fails its part only after the clearing, and
// nothing of that part is sent; the download stops there.
TEST_F(DownloadFileTest, FileEndingEarlyFailsItsSectionAfterTheClearing) {
    struct Case {
        const char* name;
        std::string text;
        Bytes terminal;  // after the clearing
        Bytes sent;      // after the clearing, before the ESC
        const char* message;
    };
    // The first text is cut just before "F2", so the form header counts 2 lines and one is left.
    // Its CF1 command is not sent either, which means the lines are read before the section is
    // opened. Without amble lines even the announcement stays unsent, and "Initial Error" does not
    // appear.
    const Case cases[] = {
        {"a form count past the end", kTaskText.substr(0, kTaskText.find("F2\n")), Terminal_Barcode(),
         Host_Barcode(kOrdersAnnouncement), "Download Dataform Error"},
        {"no amble lines", "###TASKFILE\n" + kSettingsLine, {}, {}, "Download Barcode Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        VEK_Remot_Set_Debug_On();
        const std::string path = Write("ORDERS.TXT", c.text);
        Open();
        Push(Cat({Terminal_Start(kEmpty), Terminal_Clear(), c.terminal}));
        EXPECT_EQ(VEK_Download_File(path.c_str()), 0);
        EXPECT_EQ(Sent(), Cat({Host_Start(), Host_Clear(), c.sent, B({0x1B})}));
        EXPECT_EQ(log.texts, std::vector<std::string>{c.message});
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// VEK_Download_Stop asked between blocks (from the progress handler) or
// while the data files are cleared (from the trace handler, as another
// thread could): nothing more of the task goes out, not even the next
// part's command, and the download ends with ESC, 0, no code, no message.
struct StopAt {
    long block = 0;          // progress count that asks for the stop; 0: none
    std::size_t sent = 0;    // bytes sent that ask for it; 0: none
    std::size_t seen = 0;
    static void VEK_CALL On_Progress(void* ctx, long done, long) {
        // The stop is asked for from inside the running download, on the same thread, and takes
        // effect before the next block.
        if (done == static_cast<StopAt*>(ctx)->block) VEK_Download_Stop();
    }
    static void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char*, std::size_t n, std::uint64_t) {
        auto* self = static_cast<StopAt*>(ctx);
        if (direction != VEK_TRACE_OUT || self->sent == 0) return;
        // True for the one call that carries the total to the limit or past it, so the stop is
        // asked for once. With sent = 12 and seen = 10, a write of 3 bytes gives 10 < 12 and 13 >=
        // 12; the next write starts at 13 and fails the first test.
        const bool crossed = self->seen < self->sent && self->seen + n >= self->sent;
        self->seen += n;
        if (crossed) VEK_Download_Stop();
    }
};

TEST_F(DownloadFileTest, StopSendsNothingMoreOfTheTask) {
    // Written out by hand instead of through the helpers, so these cases do not depend on them.
    // The block is the count 0x0A, ten bytes and the checksum: the bytes add up to 0x267, of which
    // 0x67 is sent.
    const Bytes cgs_and_announcement = B({0x05, 0x02, 'C', 'G', 'S', 0x03, 0x0A, 'O', 'R', 'D', 'E', 'R', 'S', 0x00,
                                          0x00, 'S', 'E', 0x67});
    const Bytes settings_written = B({0x05, 0x02, 'R', 'C', 0x03, 0x06, 0x05, 0x02, 'B', 'F', 0x03, 0x11, 0x01, 0x23,
                                      0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                      0xEF, 0x01, 0x81});
    const Bytes amble_written = B({0x05, 0x02, 'B', 'P', 0x03, 0x17, 0x05, 'H', 'E', 'L', 'L', 'O', 0, 0, 0, 0, 0,
                                   0x03, 'B', 'Y', 'E', 0, 0, 0, 0, 0, 0, 0, 0x00, 0x5C});
    const Bytes form_header = B({0x05, 0x02, 'C', 'F', '1', 0x03, 0x13, 'F', 'O', 'R', 'M', '1', ' ', ' ', ' ', ' ',
                                 '2', ' ', ' ', 'x', 'y', 'z', 0, 0, 0, 0, 0xC2});
    const Bytes variable_header = B({0x05, 0x02, 'C', 'G', 'V', 0x03, 0x0D, '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0x31});
    // The host's byte count up to the end of CK8, so the trace handler asks for the stop as the
    // last clearing command goes out.
    const std::size_t clearing_done = Host_Start().size() + Host_Clear().size();
    struct Case {
        const char* name;
        StopAt stop;
        Bytes terminal;  // after the clearing
        Bytes sent;      // after the clearing, before the ESC
    };
    // The first number is the progress count at which to stop. Three barcode blocks, the form
    // header and its two lines make 6, so 7 is the variables' header. Where a stop follows the
    // announcement, its closing 'b' is still queued and must be read.
    const Case cases[] = {
        {"while the data files are cleared", {0, clearing_done, 0}, {}, {}},
        {"after the announcement", {1, 0, 0}, Cat({kAccept, Block_Taken(), B({'b'})}), cgs_and_announcement},
        {"after the settings", {2, 0, 0},
         Cat({kAccept, Block_Taken(), B({'b'}), Settings_Answer(), kAccept, B({0x06})}),
         Cat({cgs_and_announcement, settings_written})},
        {"after the ambles", {3, 0, 0}, Terminal_Barcode(),
         Cat({cgs_and_announcement, settings_written, amble_written})},
        {"after a form's header", {4, 0, 0}, Cat({Terminal_Barcode(), kAccept, Block_Taken()}),
         Cat({cgs_and_announcement, settings_written, amble_written, form_header})},
        // The terminal sends no closing byte for a section cut short: none is
        // waited for.
        {"after the variables' header", {7, 0, 0},
         Cat({Terminal_Barcode(), Terminal_Section(kSections[0]), kAccept, Block_Taken()}),
         Cat({cgs_and_announcement, settings_written, amble_written, Host_Section(kSections[0]), variable_header})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        VEK_Remot_Set_Debug_On();
        const std::string path = Write("ORDERS.TXT", kTaskText);
        Open();
        // A copy, because the trace handler adds to seen while the cases are const.
        StopAt stop = c.stop;
        VEK_Set_Progress_Handler(&StopAt::On_Progress, &stop);
        VEK_Set_Trace_Handler(&StopAt::On_Trace, &stop);
        Push(Cat({Terminal_Start(kEmpty), Terminal_Clear(), c.terminal}));
        EXPECT_EQ(VEK_Download_File(path.c_str()), 0);
        VEK_Set_Trace_Handler(nullptr, nullptr);
        EXPECT_EQ(Sent(), Cat({Host_Start(), Host_Clear(), c.sent, B({0x1B})}));
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        // With debug on, a failed transfer would show a message, so an empty list means that the
        // stop is not treated as a failure. front() is evaluated only when the check fails, and
        // then the list has an entry.
        EXPECT_TRUE(log.texts.empty()) << log.texts.front();
        EXPECT_EQ(dev().Pending(), 0u);
        Expect_Online(false);
        EXPECT_EQ(VEK_Download_Finish(), 1);
    }
}

}  // namespace
}  // namespace vek::test
