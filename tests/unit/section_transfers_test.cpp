// The section transfers on an open task file, one call at a time: exact
// blocks, NAK recovery, absent and repeated sections, and what a file that
// ends too early or a missing task file does.
#include <filesystem>
#include <string>

#include "download/task_check.h"
#include "download/task_file.h"
#include "link/link.h"
#include "support/download_fixture.h"

namespace vek::test {
namespace {

// Runs the transfer exports against a scripted terminal and compares what the host writes with the
// expected bytes. A test queues the terminal's answers with Push, calls the export, then checks
// the result, Sent(), the last error and often dev().Pending(), where zero shows that every queued
// byte was read. The open task file and its reading position stay in the library between calls, so
// a transfer begins where the one before it stopped. Tests with a table of cases therefore call
// Fresh() before each case, and Start must come before the answers are queued.
class SectionTest : public DownloadTest {
protected:
    // Online, and the task file open behind its first line.
    void Start(const std::string& body, const std::string& name = "ORDERS.TXT") {
        // The handshake does not show up in Sent() afterwards: a test that starts this way and
        // transfers nothing finds it empty. A test that needs a line that is not online, or one
        // with other settings, has to open the task file itself.
        Online();
        const std::string path = Write(name, "###TASKFILE\n" + body);
        // A failed ASSERT in a helper returns from the helper alone; the calling test goes on, so
        // its later failures may only follow from this one.
        ASSERT_EQ(VEK_Download_Openfile(path.c_str()), 1);
    }
};

// After a block this byte asks for the block again. As the closing byte of a section it has no
// such meaning, which is why ClosingByteChangesNoResult uses it there.
constexpr std::uint8_t kNak = 0x15;

// A block goes out after the terminal's prompt byte and is then answered. On a NAK the host writes
// ENQ, waits for a new prompt and sends the same block again, length and check byte included.
TEST_F(SectionTest, NaksAreAnsweredWithEnqAndTheBlockSentAgain) {
    Start("###FORMFILE\nFORM1    1\nL1\n");
    // The header takes three rounds, each a prompt 'p' and an answer: NAK, NAK, ACK. Then come the
    // answers for the field line and the closing byte 'c'. With one round too few or too many,
    // Pending() or the bytes sent would no longer match.
    Push(Cat({kAccept, B({'p', kNak, 'p', kNak, 'p', 0x06}), Block_Taken(), B({'c'})}));
    EXPECT_EQ(VEK_Download_Dataform(), 1);
    const Bytes header = Block_Sent(Pad("FORM1    1", 19));
    // Two NAKs give two ENQs and three copies of the header. The field line follows once, and
    // nothing is written for the closing byte.
    EXPECT_EQ(Sent(), Cat({Frame("CF1"), header, B({0x05}), header, B({0x05}), header, Block_Sent(Pad("L1", 68))}));
    EXPECT_EQ(dev().Pending(), 0u);
}

// The limit is ten sendings of one block, not ten repeats after the first. The header has gone
// through by then, so the terminal is left with the header but not the line, and the result is 0.
TEST_F(SectionTest, TenNaksGiveTheBlockUpAndFailTheSection) {
    Start("###FORMFILE\nFORM1    1\nL1\n###VARIABLE\n0\n");
    Bytes terminal = Cat({kAccept, Block_Taken()});
    Bytes host = Cat({Frame("CF1"), Block_Sent(Pad("FORM1    1", 19))});
    for (int i = 0; i < 10; ++i) {
        terminal = Cat({terminal, B({'p', kNak})});
        // The tenth NAK (i = 9) is answered with 0x13 instead of ENQ, and no further copy of the
        // block follows it.
        host = Cat({host, Block_Sent(Pad("L1", 68)), B({static_cast<std::uint8_t>(i < 9 ? 0x05 : 0x13)})});
    }
    Push(terminal);
    EXPECT_EQ(VEK_Download_Dataform(), 0);
    EXPECT_EQ(Sent(), host);  // no closing byte read
    EXPECT_EQ(dev().Pending(), 0u);
}

// A missing section counts as success. The marker that Dataform has read and found not to be its
// own must be kept for the next reader: if it were dropped, Variable would begin at the line "1"
// and find no section.
TEST_F(SectionTest, AbsentSectionSendsNothingAndLeavesItsLine) {
    Start("###VARIABLE\n1\nV1\n");
    EXPECT_EQ(VEK_Download_Dataform(), 1);
    EXPECT_TRUE(Sent().empty());
    Push(Cat({kAccept, Block_Taken(), Block_Taken(), B({'c'})}));
    // Called without opening the file again, so this passes only if the ###VARIABLE line is still
    // at hand after the call above.
    EXPECT_EQ(VEK_Download_Variable(), 1);
    EXPECT_EQ(Sent(), Cat({Frame("CGV"), Block_Sent(Pad("1", 13)), Block_Sent(Pad("V1", 42))}));
}

// VEK_Download_Stop stops a one-call download only: asked while none runs
// (or left from one that it stopped), the host's own steps still send.
TEST_F(SectionTest, StopRequestIsNoneForTheHostsOwnSteps) {
    // Made before any download runs, so nothing is there to take the request up. If it were
    // remembered and looked at by the single steps, the transfer below would send less than its
    // two blocks.
    VEK_Download_Stop();
    Start("###VARIABLE\n1\nV1\n");
    Push(Cat({kAccept, Block_Taken(), Block_Taken(), B({'c'})}));
    EXPECT_EQ(VEK_Download_Variable(), 1);
    // Written out as bytes: the frame for CGV, then 0x0D (13) with the count line filled up with
    // zeros and its check byte 0x31, then 0x2A (42) with "V1" and 40 zeros. The last check byte is
    // 'V' + '1' = 0x56 + 0x31 = 0x87.
    EXPECT_EQ(Sent(), Cat({B({0x05, 0x02, 'C', 'G', 'V', 0x03, 0x0D, '1'}), Bytes(12, 0), B({0x31, 0x2A, 'V', '1'}),
                           Bytes(40, 0), B({0x87})}));
    EXPECT_EQ(dev().Pending(), 0u);
}

// A count of zero is a section that is present but has no lines, unlike an absent one: the
// command, the header and the closing byte still pass over the line. For a table the cells are
// rows times columns, so 0 by 3 gives no cell block either.
TEST_F(SectionTest, CountOfZeroSendsTheHeaderAndReadsTheClosingByte) {
    Start("###FORMFILE\nFORM1    0\n###TBLFILE\nZ\n    0  3\n");
    Push(Cat({kAccept, Block_Taken(), B({'c'})}));
    EXPECT_EQ(VEK_Download_Dataform(), 1);
    EXPECT_EQ(Sent(), Cat({Frame("CF1"), Block_Sent(Pad("FORM1    0", 19))}));
    dev().Clear_Written();
    // Two accepts, because a table needs two command frames: CGF once, then CGT with the table's
    // letter.
    Push(Cat({kAccept, kAccept, Block_Taken(), B({'c'})}));
    EXPECT_EQ(VEK_Download_Table(), 1);
    EXPECT_EQ(Sent(), Cat({Frame("CGF"), Frame("CGTZ"), Block_Sent(Pad("    0  3", 10))}));
    EXPECT_EQ(dev().Pending(), 0u);
}

// The closing byte is read and dropped: any value, or none at all, leaves
// the section sent; only the silence's own -4 and message are left.
TEST_F(SectionTest, ClosingByteChangesNoResult) {
    struct Case {
        const char* name;
        std::string body;
        int(VEK_CALL* transfer)();
        Bytes terminal;  // before the closing byte
        Bytes sent;
    };
    // These bytes do not go through Frame or Block_Sent, so they also pin the layout those helpers
    // build. A block is its length, the data filled up with zeros, and the low byte of the sum of
    // the data without the length. In the form case 0x13 is 19, and "FORM1    1" adds up to 0x216,
    // sent as 0x16; the field line is 0x44 (68) bytes, where 'F' alone gives 0x46.
    const Case cases[] = {
        {"form", "###FORMFILE\nFORM1    1\nF\n", VEK_Download_Dataform, Cat({kAccept, Block_Taken(), Block_Taken()}),
         Cat({B({0x05, 0x02, 'C', 'F', '1', 0x03, 0x13}), B("FORM1    1"), Bytes(9, 0), B({0x16, 0x44, 'F'}),
              Bytes(67, 0), B({0x46})})},
        {"variable", "###VARIABLE\n1\nV\n", VEK_Download_Variable, Cat({kAccept, Block_Taken(), Block_Taken()}),
         Cat({B({0x05, 0x02, 'C', 'G', 'V', 0x03, 0x0D, '1'}), Bytes(12, 0), B({0x31, 0x2A, 'V'}), Bytes(41, 0),
              B({0x56})})},
        {"constant", "###CONSTANT\n1\nC\n", VEK_Download_Constant, Cat({kAccept, Block_Taken(), Block_Taken()}),
         Cat({B({0x05, 0x02, 'C', 'G', 'C', 0x03, 0x0D, '1'}), Bytes(12, 0), B({0x31, 0x14, 'C'}), Bytes(19, 0),
              B({0x43})})},
        {"procedure", "###PCDFILE\n1\nP\n", VEK_Download_Procdure, Cat({kAccept, Block_Taken(), Block_Taken()}),
         Cat({B({0x05, 0x02, 'C', 'G', 'P', '1', 0x03, 0x25, '1'}), Bytes(36, 0), B({0x31, 0x1E, 'P'}), Bytes(29, 0),
              B({0x50})})},
        {"table", "###TBLFILE\nT\n    1  1\nc\n", VEK_Download_Table,
         Cat({kAccept, kAccept, Block_Taken(), Block_Taken()}),
         Cat({B({0x05, 0x02, 'C', 'G', 'F', 0x03, 0x05, 0x02, 'C', 'G', 'T', 'T', 0x03, 0x0A}), B("    1  1"),
              B({0x00, 0x00, 0x22, 0x02, 'c', 0x00, 0x63})})},
    };
    for (const Case& c : cases) {
        // Each section runs twice with the same file and the same answers; only the end differs,
        // once a NAK and once silence. The expected bytes are the same for both, so a NAK in this
        // place must not bring a block out again.
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? ", no closing byte" : ", a NAK as the closing byte"));
            Fresh();
            log = MessageLog{};
            Start(c.body);
            VEK_Remot_Set_Debug_On();
            Push(c.terminal);
            silent ? dev().Push_Silence() : dev().Push(kNak);
            EXPECT_EQ(c.transfer(), 1);
            EXPECT_EQ(Sent(), c.sent);
            // The silence leaves its code behind although the transfer returns 1. A caller has to
            // go by the result, since a last error other than 0 does not mean here that the
            // section failed.
            EXPECT_EQ(VEK_Get_Last_Error(), silent ? -4 : 0);
            EXPECT_EQ(log.texts, silent ? std::vector<std::string>{"Read Time Out"} : std::vector<std::string>{});
            EXPECT_EQ(dev().Pending(), 0u);
        }
    }
}

// Not online: each command frame is refused with -7 and nothing of it is
// sent, yet the section goes on with its blocks, as the terminal's prompt
// bytes and answers decide.
TEST_F(SectionTest, OfflineCommandsAreRefusedTheBlocksStillGo) {
    struct Case {
        const char* name;
        std::string body;
        int(VEK_CALL* transfer)();
        Bytes sent;
    };
    // The same blocks as in ClosingByteChangesNoResult, with the ENQ, STX, command, ETX frames
    // left out. The table case lacks both of its frames, CGF and CGT.
    const Case cases[] = {
        {"form", "###FORMFILE\nFORM1    1\nF\n", VEK_Download_Dataform,
         Cat({B({0x13}), B("FORM1    1"), Bytes(9, 0), B({0x16, 0x44, 'F'}), Bytes(67, 0), B({0x46})})},
        {"variable", "###VARIABLE\n1\nV\n", VEK_Download_Variable,
         Cat({B({0x0D, '1'}), Bytes(12, 0), B({0x31, 0x2A, 'V'}), Bytes(41, 0), B({0x56})})},
        {"constant", "###CONSTANT\n1\nC\n", VEK_Download_Constant,
         Cat({B({0x0D, '1'}), Bytes(12, 0), B({0x31, 0x14, 'C'}), Bytes(19, 0), B({0x43})})},
        {"procedure", "###PCDFILE\n1\nP\n", VEK_Download_Procdure,
         Cat({B({0x25, '1'}), Bytes(36, 0), B({0x31, 0x1E, 'P'}), Bytes(29, 0), B({0x50})})},
        {"table", "###TBLFILE\nT\n    1  1\nc\n", VEK_Download_Table,
         Cat({B({0x0A}), B("    1  1"), B({0x00, 0x00, 0x22, 0x02, 'c', 0x00, 0x63})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Open() in place of Start(), because Start would go online and the commands would then be
        // accepted.
        Open();
        const std::string path = Write("ORDERS.TXT", "###TASKFILE\n" + c.body);
        ASSERT_EQ(VEK_Download_Openfile(path.c_str()), 1);
        // No accept is queued, since a refused command waits for no answer. If one were read all
        // the same, it would eat the first block's prompt and shift everything after it.
        Push(Cat({Block_Taken(), Block_Taken(), B({'c'})}));
        EXPECT_EQ(c.transfer(), 1);
        EXPECT_EQ(Sent(), c.sent);
        // The code comes from the refused commands and survives the blocks that go through after
        // them, while the transfer itself still returns 1.
        EXPECT_EQ(VEK_Get_Last_Error(), -7);
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// The table command names a table by the first character of its name line,
// whatever it is; an empty name line leaves "CGT" alone.
TEST_F(SectionTest, TableCommandTakesTheFirstCharacterOfItsNameLine) {
    struct Case {
        const char* name_line;
        Bytes command;  // the frame after "CGF"
    };
    // With an empty name line there is no character to add, so the frame is one byte shorter and
    // no filler stands in for it. A leading space is not skipped: " x" gives the command CGT
    // followed by a space.
    const Case cases[] = {
        {"TABLE ONE", B({0x05, 0x02, 'C', 'G', 'T', 'T', 0x03})},
        {"", B({0x05, 0x02, 'C', 'G', 'T', 0x03})},
        {" x", B({0x05, 0x02, 'C', 'G', 'T', ' ', 0x03})},
        {"9", B({0x05, 0x02, 'C', 'G', 'T', '9', 0x03})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_line);
        Fresh();
        // A table of 0 by 0 has no cells, so the header block alone follows the commands and the
        // cases differ in nothing but the command.
        Start(std::string("###TBLFILE\n") + c.name_line + "\n    0  0\n");
        Push(Cat({kAccept, kAccept, Block_Taken(), B({'c'})}));
        EXPECT_EQ(VEK_Download_Table(), 1);
        EXPECT_EQ(Sent(), Cat({B({0x05, 0x02, 'C', 'G', 'F', 0x03}), c.command,
                               B({0x0A, ' ', ' ', ' ', ' ', '0', ' ', ' ', '0', 0x00, 0x00, 0x20})}));
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// A file may carry eight forms, sent as CF1 to CF8. The ninth is not sent, yet Dataform still
// returns 1. The later transfers then find no section of their own, although the file holds a
// variable and a table section further on, so they send no section data and report success too.
TEST_F(SectionTest, NinthFormStopsEveryLaterReader) {
    std::string body;
    Bytes terminal;
    Bytes host;
    for (int n = 1; n <= 9; ++n) {
        const std::string header = "FORM" + std::to_string(n) + "    0";
        body += "###FORMFILE\n" + header + "\n";
        // Answers and expected bytes are built for the first eight forms only. A ninth form going
        // out would find no answer queued and would add bytes to Sent().
        if (n <= 8) {
            terminal = Cat({terminal, kAccept, Block_Taken(), B({'c'})});
            host = Cat({host, Frame("CF" + std::to_string(n)), Block_Sent(Pad(header, 19))});
        }
    }
    Start(body + "###VARIABLE\n0\n###TBLFILE\nT\n    0  0\n");
    Push(terminal);
    EXPECT_EQ(VEK_Download_Dataform(), 1);
    EXPECT_EQ(Sent(), host);
    dev().Clear_Written();
    EXPECT_EQ(VEK_Download_Variable(), 1);
    EXPECT_EQ(VEK_Download_Constant(), 1);
    EXPECT_EQ(VEK_Download_Procdure(), 1);
    EXPECT_TRUE(Sent().empty());
    // Table sends CGF before it looks for a table, so one accept is needed even though no table
    // follows. The three calls above send nothing in the same position.
    Push(kAccept);
    EXPECT_EQ(VEK_Download_Table(), 1);
    EXPECT_EQ(Sent(), Frame("CGF"));
}

// A cell is not filled up to a fixed width as other lines are. Its block is the text and one zero
// byte, so the length varies: "a" gives 2, "bb" gives 3, an empty line gives 1, and 32 characters
// give 33. The six lines are taken row by row, as 2 rows of 3.
TEST_F(SectionTest, TableCellsRowByRowEachWithItsZeroByte) {
    Start("###TBLFILE\nTABLE ONE\n    2  3\na\nbb\n\nd\ne\n" + std::string(32, 'f') + "\n");
    Bytes terminal = Cat({kAccept, kAccept, Block_Taken()});
    // Six cells after the header block, which makes seven blocks taken in all.
    for (int i = 0; i < 6; ++i) terminal = Cat({terminal, Block_Taken()});
    Push(Cat({terminal, B({'c'})}));
    EXPECT_EQ(VEK_Download_Table(), 1);
    EXPECT_EQ(Sent(), Cat({Frame("CGF"), Frame("CGTT"), Block_Sent(Pad("    2  3", 10)), Block_Sent(Pad("a", 2)),
                           Block_Sent(Pad("bb", 3)), Block_Sent(B({0})), Block_Sent(Pad("d", 2)), Block_Sent(Pad("e", 2)),
                           Block_Sent(Pad(std::string(32, 'f'), 33))}));
}

TEST_F(SectionTest, FailedLineVariablesReadTheClosingByteProceduresDoNot) {
    struct Case {
        const char* name;
        std::string body;
        int(VEK_CALL* transfer)();
        std::string command;
        Bytes header;
        Bytes first_line;
        Bytes second_line;
        bool reads_closing;
    };
    // The three transfers differ in their block sizes: 13 for the header and 42 or 20 for a line,
    // but 37 and 30 for procedures. They also differ in what they do after a failed line, which is
    // the last field.
    const Case cases[] = {
        {"variable", "###VARIABLE\n2\nV1\nV2\n", VEK_Download_Variable, "CGV", Pad("2", 13), Pad("V1", 42),
         Pad("V2", 42), true},
        {"constant", "###CONSTANT\n2\nC1\nC2\n", VEK_Download_Constant, "CGC", Pad("2", 13), Pad("C1", 20),
         Pad("C2", 20), true},
        {"procedure", "###PCDFILE\n2\nP1\nP2\n", VEK_Download_Procdure, "CGP1", Pad("2", 37), Pad("P1", 30),
         Pad("P2", 30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start(c.body);
        // The second line gets its prompt and then 'x', neither ACK nor NAK. That fails the block
        // at once: it is sent a single time, without the ENQ and the repeats that a NAK would
        // bring.
        Push(Cat({kAccept, Block_Taken(), Block_Taken(), B({'p', 'x'})}));
        // Queued just for the transfers that read it. If one of these stopped reading it, the byte
        // would stay behind and Pending() would be 1; in real use it would then be taken as the
        // answer to the next command.
        if (c.reads_closing) Push(B({'c'}));
        EXPECT_EQ(c.transfer(), 0);
        EXPECT_EQ(Sent(), Cat({Frame(c.command), Block_Sent(c.header), Block_Sent(c.first_line),
                               Block_Sent(c.second_line)}));
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// A file that ends before a section has its header or its counted lines
// fails that section before anything of it is sent.
TEST_F(SectionTest, FileEndingEarlyFailsTheSectionWithNothingSent) {
    struct Case {
        const char* name;
        std::string body;
        int(VEK_CALL* transfer)();
        Bytes sent;  // what goes out all the same
    };
    // The counted lines must be known to be there before the command goes out, otherwise the
    // terminal would be left waiting in a half-sent section. "2  2" needs four cells and the file
    // has three, so the table fails before its CGT frame. The counts of 65535 must end the same
    // way, with no block sent. Tables still put out CGF, which comes before their lines are looked
    // at.
    const Case cases[] = {
        {"form count past the end", "###FORMFILE\nFORM1    3\nF1\nF2\n", VEK_Download_Dataform, {}},
        {"huge form count", "###FORMFILE\nFORM1    65535\nF1\n", VEK_Download_Dataform, {}},
        {"form header missing", "###FORMFILE\n", VEK_Download_Dataform, {}},
        {"variable count past the end", "###VARIABLE\n2\nV1", VEK_Download_Variable, {}},
        {"constant header missing", "###CONSTANT\n", VEK_Download_Constant, {}},
        {"procedure count past the end", "###PCDFILE\n00009\nP\n", VEK_Download_Procdure, {}},
        {"table cells past the end", "###TBLFILE\nT\n    2  2\na\nb\nc\n", VEK_Download_Table, Frame("CGF")},
        {"table of 65535 by 65535", "###TBLFILE\nT\n65535 65535\na\n", VEK_Download_Table, Frame("CGF")},
        {"table header missing", "###TBLFILE\nT\n", VEK_Download_Table, Frame("CGF")},
        {"table name missing", "###TBLFILE\n", VEK_Download_Table, Frame("CGF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start(c.body);
        // Only the table cases have something to be answered, the CGF frame.
        if (!c.sent.empty()) Push(kAccept);
        EXPECT_EQ(c.transfer(), 0);
        EXPECT_EQ(Sent(), c.sent);
    }
}

// The reader takes the last character of what it has read for the line end without looking at it.
// Here that is the '1' of CONST1, so "CONST" goes out and the transfer still returns 1. The count
// line is untouched because it has its LF.
TEST_F(SectionTest, LastLineWithoutLfLosesItsLastCharacter) {
    Start("###CONSTANT\n1\nCONST1");
    Push(Cat({kAccept, Block_Taken(), Block_Taken(), B({'c'})}));
    EXPECT_EQ(VEK_Download_Constant(), 1);
    EXPECT_EQ(Sent(), Cat({Frame("CGC"), Block_Sent(Pad("1", 13)), Block_Sent(Pad("CONST", 20))}));
}

TEST_F(SectionTest, NoTaskFileOpenSendsNothing) {
    Online();
    int(VEK_CALL* const transfers[])() = {VEK_Download_Barcode,  VEK_Download_Dataform, VEK_Download_Variable,
                                  VEK_Download_Constant, VEK_Download_Procdure, VEK_Download_Table};
    // The first pass runs before a file was ever opened, the second after one was opened and
    // finished. Both must look the same to the caller: result 0, nothing sent and no error code,
    // so 0 as last error does not mean that a file is open.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "before opening" : "after finishing");
        for (auto transfer : transfers) EXPECT_EQ(transfer(), 0);
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        // The form in this file is never transferred. It is there so that a second pass reading
        // from a finished file would have something to find.
        const std::string path = Write("T.TXT", "###TASKFILE\n###FORMFILE\nF\n");
        ASSERT_EQ(VEK_Download_Openfile(path.c_str()), 1);
        EXPECT_EQ(VEK_Download_Finish(), 1);
        // Finishing twice is allowed: with nothing left open the call still returns 1.
        EXPECT_EQ(VEK_Download_Finish(), 1);
    }
}

// ---- The barcode step ----

const std::string kSettings = "S" + [] {
    std::string s;
    // Seventeen pairs make 34 digits between the S and the E. Each pair is sent as one byte, "12"
    // as 0x12, which is why Host_Barcode expects seventeen bytes of 0x12.
    for (int i = 0; i < 17; ++i) s += "12";
    return s;
}() + "E\n";

Bytes Terminal_Barcode() {
    // In the order of the step: the accept for CGS, the announcement block taken, its closing byte
    // 'b', the answer to the settings request, then an accept and an ACK each for BF and BP. The
    // blocks behind BF and BP get no prompt byte, just the ACK. BarcodeFailures cuts this same
    // sequence short at different points.
    return Cat({kAccept, Block_Taken(), B({'b'}), Settings_Answer(), kAccept, B({0x06}), kAccept, B({0x06})});
}
Bytes Host_Barcode(const Bytes& announcement, const Bytes& amble) {
    // The host's side of Terminal_Barcode, to be kept in step with it. The present settings are
    // requested before new ones are written, and the ambles go last.
    return Cat({Frame("CGS"), Block_Sent(announcement), Settings_Request(), Frame("BF"), Counted(Bytes(17, 0x12)),
                Frame("BP"), Counted(amble)});
}

TEST_F(SectionTest, BarcodeAnnouncementAndAmbles) {
    struct Case {
        const char* name;
        std::string file_name;
        std::string ambles;
        Bytes announcement_name;  // bytes 0-7
        Bytes amble;
    };
    // The amble block always has 23 bytes: a length and ten bytes of text for the first, the same
    // for the second, and a closing zero.
    const Bytes empty_amble(23, 0);
    // The announced name is the file name without its last four characters, wherever the dot
    // stands, filled up with zeros to eight: "ORDERS.TXT" gives "ORDERS", "AB.TX" gives "A",
    // "ABCD" gives nothing. An amble's text starts at position 11, whatever comes before it, and
    // is cut at ten characters. "PREAMBLE:" with two spaces and "POSTAMBLE:" with one both fill
    // exactly eleven places; a line as short as "P" gives length 0.
    const Case cases[] = {
        {"8.3 name", "ORDERS.TXT", "P\nQ\n", Pad("ORDERS", 8), empty_amble},
        {"short extension", "AB.TX", "P\nQ\n", Pad("A", 8), empty_amble},
        {"four characters", "ABCD", "P\nQ\n", Bytes(8, 0), empty_amble},
        {"twelve without a dot", "ABCDEFGHIJKL", "P\nQ\n", Pad("ABCDEFGH", 8), empty_amble},
        {"ambles of five and three", "T.TXT", "PREAMBLE:  HELLO\nPOSTAMBLE: BYE\n", Pad("T", 8),
         Cat({B({5}), Pad("HELLO", 10), B({3}), Pad("BYE", 10), B({0})})},
        {"ambles of ten, longer lines cut", "T.TXT", "0123456789A0123456789XYZ\n0123456789Babcdefghij\n",
         Pad("T", 8), Cat({B({10}), B("0123456789"), B({10}), B("abcdefghij"), B({0})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start(kSettings + c.ambles, c.file_name);
        Push(Terminal_Barcode());
        EXPECT_EQ(VEK_Download_Barcode(), 1);
        EXPECT_EQ(Sent(), Host_Barcode(Cat({c.announcement_name, B("SE")}), c.amble));
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// Where each kind of line is cut: a line of exactly its read limit (its LF
// just out of reach) loses its last character as the supposed line end and
// its LF is read as the next line; a line one character longer leaves that
// character for the next line. Where the rest alone cannot show a limit one
// too small (it stands before an amble text's position 11), a line that
// just fits, LF included, shows it. The blocks are written out as the
// terminal receives them, and the checker says the same of the same file.
TEST_F(SectionTest, EachLineKindIsCutAtItsReadLimit) {
    struct Case {
        const char* name;
        std::string leading;  // the barcode settings line and the amble lines
        std::string sections;
        int(VEK_CALL* transfer)();  // after the barcode step; nullptr: the barcode step itself
        int commands;               // command frames the terminal accepts
        int blocks;                 // blocks it takes
        Bytes sent;                 // what the host sends in the transfer
        std::vector<std::string> problems;  // the checker's, as LINE: SECTION: WHAT
    };
    const std::string settings = "S1212121212121212121212121212121212E";  // positions 0-35
    const std::string ambles = "PREAMBLE:  HELLO\nPOSTAMBLE: BYE\n";
    const std::string leading = settings + "\n" + ambles;
    const Bytes announcement = Cat({B("ORDERS"), B({0, 0}), B("SE")});
    const Bytes hello_bye = Cat({B({5}), B("HELLO"), Bytes(5, 0), B({3}), B("BYE"), Bytes(7, 0), B({0})});
    // The settings line was cut here, so its rest became the first amble line, too short to hold
    // text. "HELLO" moves to second place, and the POSTAMBLE line is left over as the line that is
    // never read.
    const Bytes none_hello = Cat({B({0}), Bytes(10, 0), B({5}), B("HELLO"), Bytes(5, 0), B({0})});
    const Bytes ten_bye = Cat({B({10}), B("0123456789"), B({3}), B("BYE"), Bytes(7, 0), B({0})});
    // Here the first amble line was cut. Its ten characters still go out, but its rest takes the
    // place of the second amble, so "BYE" is lost.
    const Bytes ten_none = Cat({B({10}), B("0123456789"), B({0}), Bytes(10, 0), B({0})});
    // Taking the constants, whose limit is 21: in a line of 21 the 'U' is taken for the line end,
    // "A" to "T" go out, and the LF left behind is read as an empty second line of 20 zeros. In a
    // line of 22 the 'U' is lost just the same, but the second line is "V". A limit one smaller or
    // larger would move these characters. Other kinds send fewer characters than they read, so
    // there the rest shows the limit.
    const Case cases[] = {
        // The barcode settings line keeps its LF; what is left of it is the
        // first amble line.
        {"barcode settings line of 38 and its LF", settings + "xy\n" + ambles, "", nullptr, 0, 0,
         Host_Barcode(announcement, hello_bye), {}},
        {"barcode settings line of 39", settings + "xyz\n" + ambles, "", nullptr, 0, 0,
         Host_Barcode(announcement, none_hello),
         {"2: barcode settings: longer than 38 characters: cut after 39, the rest is read as the first amble line",
          "4: end: not a section marker: reading stops here, so this line is never read"}},
        {"barcode settings line of 40", settings + "xyzw\n" + ambles, "", nullptr, 0, 0,
         Host_Barcode(announcement, none_hello),
         {"2: barcode settings: longer than 38 characters: cut after 39, the rest is read as the first amble line",
          "4: end: not a section marker: reading stops here, so this line is never read"}},
        {"amble line of 28 and its LF", settings + "\nPREAMBLE:  0123456789abcdefg\nPOSTAMBLE: BYE\n", "", nullptr, 0,
         0, Host_Barcode(announcement, ten_bye), {"3: amble: the amble text is longer than 10 characters: only the first 10 are sent"}},
        {"amble line of 29", settings + "\nPREAMBLE:  0123456789abcdefgh\nPOSTAMBLE: BYE\n", "", nullptr, 0, 0,
         Host_Barcode(announcement, ten_none), {"3: amble: longer than 28 characters: cut after 29, the rest is read as the next line",
          "3: amble: the amble text is longer than 10 characters: only the first 10 are sent", "4: end: not a section marker: reading stops here, so this line is never read"}},
        {"amble line of 30", settings + "\nPREAMBLE:  0123456789abcdefghi\nPOSTAMBLE: BYE\n", "", nullptr, 0, 0,
         Host_Barcode(announcement, ten_none), {"3: amble: longer than 28 characters: cut after 29, the rest is read as the next line",
          "3: amble: the amble text is longer than 10 characters: only the first 10 are sent", "4: end: not a section marker: reading stops here, so this line is never read"}},
        // Section headers: the rest is the first body line.
        {"form header of 29", leading, "###FORMFILE\nFORM1    1ABCDEFGHIJKLMNOPQRS\n", VEK_Download_Dataform, 1, 2,
         Cat({Frame("CF1"), Block_Sent(B("FORM1    1ABCDEFGHI")), Block_Sent(Bytes(68, 0))}), {"6: form 1: header longer than 28 characters: cut after 29, the rest is read as the next line"}},
        {"form header of 30", leading, "###FORMFILE\nFORM1    1ABCDEFGHIJKLMNOPQRST\n", VEK_Download_Dataform, 1, 2,
         Cat({Frame("CF1"), Block_Sent(B("FORM1    1ABCDEFGHI")), Block_Sent(Cat({B("T"), Bytes(67, 0)}))}), {"6: form 1: header longer than 28 characters: cut after 29, the rest is read as the next line"}},
        {"variable header of 29", leading, "###VARIABLE\n1ABCDEFGHIJKLMNOPQRSTUVWXYZ01\n", VEK_Download_Variable, 1, 2,
         Cat({Frame("CGV"), Block_Sent(B("1ABCDEFGHIJKL")), Block_Sent(Bytes(42, 0))}), {"6: variable: header longer than 28 characters: cut after 29, the rest is read as the next line"}},
        {"variable header of 30", leading, "###VARIABLE\n1ABCDEFGHIJKLMNOPQRSTUVWXYZ012\n", VEK_Download_Variable, 1,
         2, Cat({Frame("CGV"), Block_Sent(B("1ABCDEFGHIJKL")), Block_Sent(Cat({B("2"), Bytes(41, 0)}))}), {"6: variable: header longer than 28 characters: cut after 29, the rest is read as the next line"}},
        {"constant header of 29", leading, "###CONSTANT\n1ABCDEFGHIJKLMNOPQRSTUVWXYZ01\n", VEK_Download_Constant, 1, 2,
         Cat({Frame("CGC"), Block_Sent(B("1ABCDEFGHIJKL")), Block_Sent(Bytes(20, 0))}), {"6: constant: header longer than 28 characters: cut after 29, the rest is read as the next line"}},
        {"constant header of 30", leading, "###CONSTANT\n1ABCDEFGHIJKLMNOPQRSTUVWXYZ012\n", VEK_Download_Constant, 1,
         2, Cat({Frame("CGC"), Block_Sent(B("1ABCDEFGHIJKL")), Block_Sent(Cat({B("2"), Bytes(19, 0)}))}), {"6: constant: header longer than 28 characters: cut after 29, the rest is read as the next line"}},
        {"procedure header of 79", leading, "###PCDFILE\n1" + std::string(36, 'p') + std::string(41, 'q') + "r\n",
         VEK_Download_Procdure, 1, 2,
         Cat({Frame("CGP1"), Block_Sent(B("1" + std::string(36, 'p'))), Block_Sent(Bytes(30, 0))}), {"6: procedure 1: header longer than 78 characters: cut after 79, the rest is read as the next line"}},
        {"procedure header of 80", leading, "###PCDFILE\n1" + std::string(36, 'p') + std::string(41, 'q') + "rs\n",
         VEK_Download_Procdure, 1, 2,
         Cat({Frame("CGP1"), Block_Sent(B("1" + std::string(36, 'p'))), Block_Sent(Cat({B("s"), Bytes(29, 0)}))}),
         {"6: procedure 1: header longer than 78 characters: cut after 79, the rest is read as the next line"}},
        // A table's name line: the rest is its header.
        {"table name line of 79", leading, "###TBLFILE\nN" + std::string(77, 'n') + "o\n    1  1\nc\n",
         VEK_Download_Table, 2, 1, Cat({Frame("CGF"), Frame("CGTN"), Block_Sent(Bytes(10, 0))}), {"6: table 1: name line longer than 78 characters: cut after 79, the rest is read as the table header",
          "7: end: not a section marker: reading stops here, so this line and the 1 after it are never read"}},
        {"table name line of 80", leading, "###TBLFILE\nN" + std::string(77, 'n') + "oZ\n    1  1\nc\n",
         VEK_Download_Table, 2, 1, Cat({Frame("CGF"), Frame("CGTN"), Block_Sent(Cat({B("Z"), Bytes(9, 0)}))}), {"6: table 1: name line longer than 78 characters: cut after 79, the rest is read as the table header",
          "7: end: not a section marker: reading stops here, so this line and the 1 after it are never read"}},
        {"table header of 79", leading, "###TBLFILE\nT\n    1  1" + std::string(70, 'h') + "i\n", VEK_Download_Table,
         2, 2, Cat({Frame("CGF"), Frame("CGTT"), Block_Sent(B("    1  1hh")), Block_Sent(B({0}))}), {"7: table 1: header longer than 78 characters: cut after 79, the rest is read as the next line"}},
        {"table header of 80", leading, "###TBLFILE\nT\n    1  1" + std::string(70, 'h') + "ij\n", VEK_Download_Table,
         2, 2, Cat({Frame("CGF"), Frame("CGTT"), Block_Sent(B("    1  1hh")), Block_Sent(B({'j', 0}))}), {"7: table 1: header longer than 78 characters: cut after 79, the rest is read as the next line"}},
        // Body lines: the rest is the next body line.
        {"form field line of 79", leading, "###FORMFILE\nFORM1    2\n" + std::string(68, 'f') + "gggggggggg" + "h\n",
         VEK_Download_Dataform, 1, 3,
         Cat({Frame("CF1"), Block_Sent(Cat({B("FORM1    2"), Bytes(9, 0)})), Block_Sent(B(std::string(68, 'f'))),
              Block_Sent(Bytes(68, 0))}),
         {"7: form 1: line longer than 78 characters: cut after 79, the rest is read as the next line"}},
        {"form field line of 80", leading, "###FORMFILE\nFORM1    2\n" + std::string(68, 'f') + "gggggggggg" + "hi\n",
         VEK_Download_Dataform, 1, 3,
         Cat({Frame("CF1"), Block_Sent(Cat({B("FORM1    2"), Bytes(9, 0)})), Block_Sent(B(std::string(68, 'f'))),
              Block_Sent(Cat({B("i"), Bytes(67, 0)}))}),
         {"7: form 1: line longer than 78 characters: cut after 79, the rest is read as the next line"}},
        {"variable line of 64", leading, "###VARIABLE\n2\n" + std::string(41, 'v') + "W" + std::string(21, 'x') + "Y\n",
         VEK_Download_Variable, 1, 3,
         Cat({Frame("CGV"), Block_Sent(Cat({B("2"), Bytes(12, 0)})), Block_Sent(B(std::string(41, 'v') + "W")),
              Block_Sent(Bytes(42, 0))}),
         {"7: variable: line longer than 63 characters: cut after 64, the rest is read as the next line"}},
        {"variable line of 65", leading, "###VARIABLE\n2\n" + std::string(41, 'v') + "W" + std::string(21, 'x') + "YZ\n",
         VEK_Download_Variable, 1, 3,
         Cat({Frame("CGV"), Block_Sent(Cat({B("2"), Bytes(12, 0)})), Block_Sent(B(std::string(41, 'v') + "W")),
              Block_Sent(Cat({B("Z"), Bytes(41, 0)}))}),
         {"7: variable: line longer than 63 characters: cut after 64, the rest is read as the next line"}},
        {"constant line of 21", leading, "###CONSTANT\n2\nABCDEFGHIJKLMNOPQRSTU\n", VEK_Download_Constant, 1, 3,
         Cat({Frame("CGC"), Block_Sent(Cat({B("2"), Bytes(12, 0)})), Block_Sent(B("ABCDEFGHIJKLMNOPQRST")),
              Block_Sent(Bytes(20, 0))}),
         {"7: constant: line longer than 20 characters: cut after 21, the rest is read as the next line"}},
        {"constant line of 22", leading, "###CONSTANT\n2\nABCDEFGHIJKLMNOPQRSTUV\n", VEK_Download_Constant, 1, 3,
         Cat({Frame("CGC"), Block_Sent(Cat({B("2"), Bytes(12, 0)})), Block_Sent(B("ABCDEFGHIJKLMNOPQRST")),
              Block_Sent(Cat({B("V"), Bytes(19, 0)}))}),
         {"7: constant: line longer than 20 characters: cut after 21, the rest is read as the next line"}},
        {"procedure line of 31", leading, "###PCDFILE\n2\nABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n", VEK_Download_Procdure, 1,
         3,
         Cat({Frame("CGP1"), Block_Sent(Cat({B("2"), Bytes(36, 0)})), Block_Sent(B("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123")),
              Block_Sent(Bytes(30, 0))}),
         {"7: procedure 1: line longer than 30 characters: cut after 31, the rest is read as the next line"}},
        {"procedure line of 32", leading, "###PCDFILE\n2\nABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n", VEK_Download_Procdure,
         1, 3,
         Cat({Frame("CGP1"), Block_Sent(Cat({B("2"), Bytes(36, 0)})), Block_Sent(B("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123")),
              Block_Sent(Cat({B("5"), Bytes(29, 0)}))}),
         {"7: procedure 1: line longer than 30 characters: cut after 31, the rest is read as the next line"}},
        {"table cell of 33", leading, "###TBLFILE\nT\n    1  2\nABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\n",
         VEK_Download_Table, 2, 3,
         Cat({Frame("CGF"), Frame("CGTT"), Block_Sent(Cat({B("    1  2"), Bytes(2, 0)})),
              Block_Sent(Cat({B("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), B({0})})), Block_Sent(B({0}))}),
         {"8: table 1: line longer than 32 characters: cut after 33, the rest is read as the next line"}},
        {"table cell of 34", leading, "###TBLFILE\nT\n    1  2\nABCDEFGHIJKLMNOPQRSTUVWXYZ01234567\n",
         VEK_Download_Table, 2, 3,
         Cat({Frame("CGF"), Frame("CGTT"), Block_Sent(Cat({B("    1  2"), Bytes(2, 0)})),
              Block_Sent(Cat({B("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), B({0})})), Block_Sent(B({'7', 0}))}),
         {"8: table 1: line longer than 32 characters: cut after 33, the rest is read as the next line"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Start(c.leading + c.sections);
        Push(Terminal_Barcode());
        if (c.transfer != nullptr) {
            ASSERT_EQ(VEK_Download_Barcode(), 1);
            // Removes what the barcode step has sent, so that Sent() below holds the tested
            // transfer alone.
            dev().Clear_Written();
            Bytes terminal;
            for (int i = 0; i < c.commands; ++i) terminal = Cat({terminal, kAccept});
            // One answer for each block, the header included: a section with a count of 2 needs
            // three.
            for (int i = 0; i < c.blocks; ++i) terminal = Cat({terminal, Block_Taken()});
            Push(Cat({terminal, B({'c'})}));
            EXPECT_EQ(c.transfer(), 1);
        } else {
            EXPECT_EQ(VEK_Download_Barcode(), 1);
        }
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(dev().Pending(), 0u);

        std::vector<std::string> problems;
        // This must stay the default name in Start, so that the checker reads the very file that
        // was just transferred.
        const std::string path = (folder.path() / "ORDERS.TXT").string();
        for (const TaskProblem& p : Check_Task_File(path.c_str(), false)) {
            problems.push_back(std::to_string(p.line) + ": " + p.section + ": " + p.what);
        }
        // Compares the whole list in order, so a problem too many fails the case as well. A change
        // of a read limit has to be made in both the transfer and the checker, or one of the two
        // comparisons fails.
        EXPECT_EQ(problems, c.problems);
    }
}

TEST_F(SectionTest, BarcodeFailures) {
    struct Case {
        const char* name;
        std::string body;
        Bytes terminal;
        std::vector<std::string> messages;
        int code;
    };
    const Bytes ann = Cat({Pad("ORDERS", 8), B("SE")});
    // The first two cases show that the settings line and both amble lines are read before
    // anything is sent. In the others the step stops at the first refusal or silence. Unlike in
    // the section transfers, silence in place of the closing byte fails this step. Without a
    // prompt for the announcement the closing byte is still waited for, hence two "Read Time Out"
    // messages from one call.
    const Case cases[] = {
        {"no settings line", "", {}, {}, 0},
        {"no second amble line", kSettings + "P\n", {}, {}, 0},
        {"announcement refused", kSettings + "P\nQ\n", Cat({kAccept, B({'p', 'x', 'b'})}), {"Initial Error"}, 0},
        {"silence after the announcement", kSettings + "P\nQ\n", Cat({kAccept, Block_Taken()}), {"Read Time Out"}, -4},
        // A failed announcement shows "Initial Error" only when its closing
        // byte still comes.
        {"announcement refused, then silence", kSettings + "P\nQ\n", Cat({kAccept, B({'p', 'x'})}), {"Read Time Out"},
         -4},
        {"no prompt for the announcement", kSettings + "P\nQ\n", kAccept, {"Read Time Out", "Read Time Out"}, -4},
        {"settings write refused", kSettings + "P\nQ\n", Cat({kAccept, Block_Taken(), B({'b'}), B({'x', 0x15})}),
         {"Download Barcode Error"}, 0},
        {"amble command refused: no block sent", kSettings + "P\nQ\n",
         Cat({kAccept, Block_Taken(), B({'b'}), Settings_Answer(), kAccept, B({0x06}), B({'x', kNak})}),
         {"Download PPamble Error"}, 0},
        {"amble block refused", kSettings + "P\nQ\n",
         Cat({kAccept, Block_Taken(), B({'b'}), Settings_Answer(), kAccept, B({0x06}), kAccept, B({kNak})}),
         {"Download PPamble Error"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        // Emptied for each case, as the message list is compared whole and would otherwise still
        // hold the messages of the case before.
        log = MessageLog{};
        VEK_Remot_Set_Debug_On();
        Start(c.body);
        Push(c.terminal);
        EXPECT_EQ(VEK_Download_Barcode(), 0);
        EXPECT_EQ(log.texts, c.messages);
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
        EXPECT_EQ(dev().Pending(), 0u);
        if (c.terminal.empty()) {
            EXPECT_TRUE(Sent().empty());
        }
        const Bytes sent = Sent();
        // Picked by the start of the case's name, so renaming that case would skip this check
        // without a failure. The frame is five bytes, ENQ, STX, 'B', 'P', ETX; as the last thing
        // sent it shows that the amble block was held back.
        if (std::string(c.name).rfind("amble command refused", 0) == 0) {
            EXPECT_EQ(Bytes(sent.end() - 5, sent.end()), Frame("BP"));
        }
    }
}

TEST_F(SectionTest, AmbleChecksumIsMaskedOnASevenBitLine) {
    // Start would go online with its own settings, so the line is set up and the file opened by
    // hand here.
    Online_With(7);
    const std::string path = Write("T.TXT", "###TASKFILE\n" + kSettings + "PREAMBLE:  \xC1\xC2\xC3\nQ\n");
    ASSERT_EQ(VEK_Download_Openfile(path.c_str()), 1);
    Push(Terminal_Barcode());
    EXPECT_EQ(VEK_Download_Barcode(), 1);
    // The three characters have their top bit set and still go out unchanged in the data; the
    // line's seven bits show in the check byte, for which Counted is given its second argument.
    const Bytes amble = Cat({B({3}), Pad("\xC1\xC2\xC3", 10), B({0}), Bytes(10, 0), B({0})});
    const Bytes sent = Sent();
    // Guards the subtraction below, which would be undefined on a shorter sequence. The 25 bytes
    // are the amble block's 23 and the two that Counted puts around them.
    ASSERT_GE(sent.size(), 25u);
    EXPECT_EQ(Bytes(sent.end() - 25, sent.end()), Counted(amble, true));
}

// ---- The steps ----

std::size_t Open_Descriptors() {
    std::size_t n = 0;
    // Linux only, as it lists /proc/self/fd. The descriptor that the iterator itself holds is
    // counted too, so the number is good just for comparing with another call of this function.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(SectionTest, OpenfileClosesAStreamStillOpenAndRefusesLongNames) {
    const std::string a = Write("A.TXT", "###TASKFILE\n###FORMFILE\nFORM1    0\n");
    const std::string b = Write("B.TXT", "###TASKFILE\n###VARIABLE\n0\n");
    Online();
    ASSERT_EQ(VEK_Download_Openfile(a.c_str()), 1);
    // Taken while A is open. B then replaces A, so an equal count means one stream before and one
    // after.
    const std::size_t descriptors = Open_Descriptors();
    ASSERT_EQ(VEK_Download_Openfile(b.c_str()), 1);
    EXPECT_EQ(Open_Descriptors(), descriptors);  // A's stream was closed, not leaked
    EXPECT_STREQ(Task_File().name, "B.TXT");
    // Returns 1 and sends nothing because B starts with a variable section. Had A still been read,
    // its form would have gone out.
    EXPECT_EQ(VEK_Download_Dataform(), 1);  // reads B: no form there
    EXPECT_TRUE(Sent().empty());

    // Thirteen characters, one more than the longest name this test file opens, the twelve of
    // "ABCDEFGHIJKL". The refusal also closes the stream that was open for B, while B's name
    // stays; a name in Task_File() therefore does not mean that a file is open.
    const std::string long_name = Write("ABCDEFGHI.TXT", "###TASKFILE\n");
    EXPECT_EQ(VEK_Download_Openfile(long_name.c_str()), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -20);
    EXPECT_FALSE(Task_Stream_Open(Task_File().reader));
    EXPECT_STREQ(Task_File().name, "B.TXT");

    const std::string empty = Write("EMPTY.TXT", "");
    EXPECT_EQ(VEK_Download_Openfile(empty.c_str()), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -20);
    EXPECT_STREQ(Task_File().name, "B.TXT");  // nothing read: the name stays
    // A space behind the marker is enough to refuse the file. The name has changed by then, since
    // a first line could be read, in contrast to the empty file above. A failed call can thus
    // leave either the old or the new name.
    const std::string wrong = Write("WRONG.TXT", "###TASKFILE \n");
    EXPECT_EQ(VEK_Download_Openfile(wrong.c_str()), 0);
    EXPECT_STREQ(Task_File().name, "WRONG.TXT");
    EXPECT_FALSE(Task_Stream_Open(Task_File().reader));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(SectionTest, CheckdataResults) {
    struct Case {
        const char* name;
        Bytes terminal;
        int result;
        int code;
    };
    // The result is 1 for a terminal without records, 2 when a file holds some, and 0 when the
    // status cannot be read. The settings read decides nothing: refused, it still gives 1 as long
    // as the status arrives.
    const Case cases[] = {
        {"empty terminal", Cat({Settings_Answer(), Status_Answer(Status_Text({}))}), 1, 0},
        {"records in one file", Cat({Settings_Answer(), Status_Answer(Status_Text(One_File(8, 1, 1)))}), 2, 0},
        {"settings read refused", Cat({B({'x', 0x15}), Status_Answer(Status_Text({}))}), 1, 0},
        {"status read refused", Cat({Settings_Answer(), B({'x', 0x15})}), 0, 0},
        {"status read silent", Settings_Answer(), 0, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        // Planted so that the expected 0 proves the clearing. In the last case the -4 is a new
        // one, from the silence during the call.
        Set_Last_Error(-4);  // cleared by the check
        Push(c.terminal);
        EXPECT_EQ(VEK_Download_Checkdata(), c.result);
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
    }
}

// One delete command for each digit from 0 to 8. A failure in the middle does not end the run: the
// rest are still sent, and the single failure turns the final result into 0.
TEST_F(SectionTest, DeletedataSendsAllNineAndFailsWhenAnyFails) {
    Online();
    Bytes host;
    for (char c = '0'; c <= '8'; ++c) {
        host = Cat({host, Frame(std::string("CK") + c)});
        // The fourth command gets an 'x' and then silence where an accept would be due. Its frame
        // is expected once in the output, so it is not tried again, and CK4 to CK8 follow as
        // usual.
        if (c == '3') {
            Push(B({'x'}));
            dev().Push_Silence();
        } else {
            Push(kAccept);
        }
    }
    EXPECT_EQ(VEK_Download_Deletedata(), 0);
    EXPECT_EQ(Sent(), host);
    dev().Clear_Written();
    // The same call with nine accepts gives 1, so the failure above leaves nothing behind that
    // affects a later run.
    for (int i = 0; i < 9; ++i) Push(kAccept);
    EXPECT_EQ(VEK_Download_Deletedata(), 1);
}

}  // namespace
}  // namespace vek::test
