// The free task download: its header byte for byte, the list's ends, and
// how it fails.
#include <string>

#include "download/task_file.h"
#include "support/download_fixture.h"

namespace vek::test {
namespace {

using FreeTaskTest = DownloadTest;

std::string Lines(int n, const std::string& prefix = "F") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
    return out;
}

// Host and terminal of a free task whose blocks all go through.
Bytes Host_Free(const Bytes& header, const std::vector<Bytes>& lines) {
    Bytes out = Cat({Handshake(), Frame("CK0"), Frame("CF0"), Block_Sent(header)});
    for (const Bytes& l : lines) out = Cat({out, Block_Sent(l)});
    return Cat({out, B({0x1B})});
}
// Answers that let Host_Free's bytes through, in step order: the handshake's, one accept each for
// CK0 and CF0, one Block_Taken for the header and one per line, then 'c' for the closing ESC. With
// 0 lines the header's answer is still there.
Bytes Terminal_Free(std::size_t lines) {
    Bytes out = Cat({Handshake_Answer(), kAccept, kAccept, Block_Taken()});
    for (std::size_t i = 0; i < lines; ++i) out = Cat({out, Block_Taken()});
    return Cat({out, B({'c'})});
}
std::vector<Bytes> Line_Blocks(int n, const std::string& prefix = "F") {
    std::vector<Bytes> out;
    for (int i = 1; i <= n; ++i) out.push_back(Pad(prefix + std::to_string(i), 68));
    return out;
}

TEST_F(FreeTaskTest, HeaderAndLines) {
    struct Case {
        const char* name;
        std::string file_name;
        std::string text;
        // Thirteen bytes: the name part in eight places, a separator, the count of lines sent in
        // two digits, a separator, and a digit for the time line: 0 when none is sent, 1 for
        // TIMESHOT, 2 for TIMELONG. Three lines in FREE.TXT give "FREE", five blanks, "03", a
        // blank and "0".
        Bytes header;
        std::vector<Bytes> lines;
    };
    // The count is of lines sent, not of lines in the file. A time line is sent and ends the list:
    // F1, F2 and timelong make 3 though two more follow. Sixteen lines fill the list, so a
    // TIMESHOT in seventeenth place leaves the digit at 0. An empty line, or one that starts with
    // a blank, ends the list unsent; the 79 x are cut to 68 and their rest counts as such a line.
    // A name without a dot has 0 for both separators.
    const Case cases[] = {
        {"three lines", "FREE.TXT", Lines(3), B({'F', 'R', 'E', 'E', ' ', ' ', ' ', ' ', ' ', '0', '3', ' ', '0'}),
         Line_Blocks(3)},
        {"a name without a dot", "FREETASK", Lines(3),
         B({'F', 'R', 'E', 'E', 'T', 'A', 'S', 'K', 0, '0', '3', 0, '0'}), Line_Blocks(3)},
        {"time line in lower case", "FREE.TXT", Lines(2) + "timelong  x\n" + Lines(2),
         B({'F', 'R', 'E', 'E', ' ', ' ', ' ', ' ', ' ', '0', '3', ' ', '2'}),
         {Pad("F1", 68), Pad("F2", 68), Cat({B("timelong"), B({0}), B(" x"), Bytes(57, 0)})}},
        {"time shot", "A.B", "TIMESHOT\n", B({'A', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '0', '1', ' ', '1'}),
         {Pad("TIMESHOT", 68)}},
        {"twenty lines: sixteen sent", "TWENTY.TXT", Lines(16) + "TIMESHOT\n" + Lines(3),
         B({'T', 'W', 'E', 'N', 'T', 'Y', ' ', ' ', ' ', '1', '6', ' ', '0'}), Line_Blocks(16)},
        {"an empty fifth line ends the list", "E.TXT", Lines(4) + "\n" + Lines(3),
         B({'E', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '0', '4', ' ', '0'}), Line_Blocks(4)},
        {"empty file", "EMPTY.TXT", "", B({'E', 'M', 'P', 'T', 'Y', ' ', ' ', ' ', ' ', '0', '0', ' ', '0'}), {}},
        {"CR LF", "FREE.TXT", "F1\r\nF2\r\n", B({'F', 'R', 'E', 'E', ' ', ' ', ' ', ' ', ' ', '0', '2', ' ', '0'}),
         Line_Blocks(2)},
        {"long line: its rest starts with a blank", "L.TXT", std::string(79, 'x') + " rest\nNEXT\n",
         B({'L', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '0', '1', ' ', '0'}), {B(std::string(68, 'x'))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ProgressLog progress;
        VEK_Set_Progress_Handler(&ProgressLog::On_Progress, &progress);
        const std::string path = Write(c.file_name, c.text);
        Open();
        Push(Terminal_Free(c.lines.size()));
        EXPECT_EQ(VEK_Download_Freetask(path.c_str()), 1);
        EXPECT_EQ(Sent(), Host_Free(c.header, c.lines));
        EXPECT_EQ(dev().Pending(), 0u);
        EXPECT_FALSE(Task_Stream_Open(Task_File().reader));
        // The header counts as a block: three lines make four progress calls ending in (4, 4), and
        // an empty file still makes one, (1, 1). The size is asserted because back() on an empty
        // list is undefined.
        const long total = static_cast<long>(c.lines.size()) + 1;
        ASSERT_EQ(progress.calls.size(), static_cast<std::size_t>(total));
        EXPECT_EQ(progress.calls.back(), std::make_pair(total, total));
    }
}

// The folder's name has a dot and is in lower case, so a name cut at the first dot of the path, or
// taken from the folder, would show in the header.
TEST_F(FreeTaskTest, FolderPathGivesTheNamePartOfItsLastComponent) {
    std::filesystem::create_directories(folder.path() / "free.tasks");
    const std::string path = Write("free.tasks/FREE.TXT", Lines(1));
    Open();
    Push(Terminal_Free(1));
    EXPECT_EQ(VEK_Download_Freetask(path.c_str()), 1);
    EXPECT_EQ(Sent(), Host_Free(B({'F', 'R', 'E', 'E', ' ', ' ', ' ', ' ', ' ', '0', '1', ' ', '0'}), Line_Blocks(1)));
}

TEST_F(FreeTaskTest, Failures) {
    struct Case {
        const char* name;
        std::string file_name;  // empty: no file
        Bytes terminal;
        bool silence_at_end;
        Bytes host;
        int result;
        int code;
    };
    const Bytes start = Cat({Handshake(), Frame("CK0"), Frame("CF0")});
    const Bytes header = B({'F', 'R', 'E', 'E', ' ', ' ', ' ', ' ', ' ', '0', '2', ' ', '0'});
    const Case cases[] = {
        {"file missing", "", Handshake_Answer(), false, Handshake(), 0, -20},
        {"name too long", "FREETASKS.TXT", Handshake_Answer(), false, Handshake(), 0, -20},
        {"header refused", "FREE.TXT", Cat({Handshake_Answer(), kAccept, kAccept, B({'p', 'x'})}), false,
         Cat({start, Block_Sent(header), B({0x1B})}), 0, 0},
        {"second line silent", "FREE.TXT", Cat({Handshake_Answer(), kAccept, kAccept, Block_Taken(), Block_Taken(),
                                                B({'p'})}),
         false, Cat({start, Block_Sent(header), Block_Sent(Pad("F1", 68)), Block_Sent(Pad("F2", 68)), B({0x1B})}), 0,
         -4},
        {"closing byte silent", "FREE.TXT", Cat({Handshake_Answer(), kAccept, kAccept, Block_Taken(), Block_Taken(),
                                                 Block_Taken()}),
         false, Cat({start, Block_Sent(header), Block_Sent(Pad("F1", 68)), Block_Sent(Pad("F2", 68)), B({0x1B})}), 1,
         -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        const std::string path = c.file_name.empty() ? (folder.path() / "NONE.TXT").string() : Write(c.file_name, Lines(2));
        Open();
        Push(c.terminal);
        EXPECT_EQ(VEK_Download_Freetask(path.c_str()), c.result);
        EXPECT_EQ(Sent(), c.host);
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
        EXPECT_FALSE(Task_Stream_Open(Task_File().reader));
    }
}

// An open task file makes the call fail before its first byte, while the missing file in Failures
// is found after the handshake; both give -20.
TEST_F(FreeTaskTest, RefusedWhileATaskFileIsOpen) {
    const std::string task = Write("T.TXT", "###TASKFILE\n");
    const std::string free = Write("FREE.TXT", Lines(1));
    Online();
    ASSERT_EQ(VEK_Download_Openfile(task.c_str()), 1);
    EXPECT_EQ(VEK_Download_Freetask(free.c_str()), 0);
    EXPECT_TRUE(Sent().empty());  // not even the handshake
    EXPECT_EQ(VEK_Get_Last_Error(), -20);
    EXPECT_TRUE(Task_Stream_Open(Task_File().reader));  // the host's stream is left alone
    EXPECT_STREQ(Task_File().name, "T.TXT");
}

// VEK_Download_Stop asked while data file 0 is cleared (from the trace
// handler, as another thread could) or after the header (from the progress
// handler): nothing more goes out but ESC; 0 with no code.
struct FreeStop {
    long block = 0;          // progress count that asks for the stop; 0: none
    std::size_t sent = 0;    // bytes sent that ask for it; 0: none
    std::size_t seen = 0;
    static void VEK_CALL On_Progress(void* ctx, long done, long) {
        if (done == static_cast<FreeStop*>(ctx)->block) VEK_Download_Stop();
    }
    static void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char*, std::size_t n, std::uint64_t) {
        auto* self = static_cast<FreeStop*>(ctx);
        if (direction != VEK_TRACE_OUT || self->sent == 0) return;
        // True for the one write that carries the total from below the threshold to it or past it,
        // so the stop is asked once. With a threshold of 9 and 4 bytes seen, the 5-byte frame STX
        // CK0 ETX crosses; later writes start at 9 and do not.
        const bool crossed = self->seen < self->sent && self->seen + n >= self->sent;
        self->seen += n;
        if (crossed) VEK_Download_Stop();
    }
};

TEST_F(FreeTaskTest, StopSendsNothingMore) {
    const Bytes handshake_and_ck0 = B({0x05, 'U', 'T', 0x05, 0x02, 'C', 'K', '0', 0x03});
    // After the CF0 frame comes the header as a block: its length 0x0D, the 13 bytes, and the low
    // byte of their sum. They add up to 628, or 0x274, hence the 0x74.
    const Bytes cf0_and_header = B({0x05, 0x02, 'C', 'F', '0', 0x03, 0x0D, 'F', 'R', 'E', 'E', ' ', ' ', ' ', ' ', ' ',
                                    '0', '2', ' ', '0', 0x74});
    struct Case {
        const char* name;
        FreeStop stop;
        Bytes terminal;  // after the handshake
        Bytes sent;      // before the ESC
    };
    // The first stop is asked as the CK0 frame goes out, yet its accept is scripted: the answer to
    // the step under way is still read before the ESC. The second is asked at progress count 1,
    // the header, so neither line is sent.
    const Case cases[] = {
        {"while data file 0 is cleared", {0, handshake_and_ck0.size(), 0}, kAccept, handshake_and_ck0},
        {"after the header", {1, 0, 0}, Cat({kAccept, kAccept, Block_Taken()}),
         Cat({handshake_and_ck0, cf0_and_header})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        VEK_Remot_Set_Debug_On();
        const std::string path = Write("FREE.TXT", Lines(2));
        Open();
        FreeStop stop = c.stop;
        VEK_Set_Progress_Handler(&FreeStop::On_Progress, &stop);
        VEK_Set_Trace_Handler(&FreeStop::On_Trace, &stop);
        Push(Cat({Handshake_Answer(), c.terminal}));
        EXPECT_EQ(VEK_Download_Freetask(path.c_str()), 0);
        VEK_Set_Trace_Handler(nullptr, nullptr);
        EXPECT_EQ(Sent(), Cat({c.sent, B({0x1B})}));
        // No 'c' is scripted for the ESC, and still there is no code: a stopped download does not
        // report the silence that gives -4 in Failures.
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(log.texts.empty()) << log.texts.front();
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

}  // namespace
}  // namespace vek::test
