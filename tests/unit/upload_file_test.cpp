// The one-call upload into a PC file: the whole conversation byte for byte,
// the output file byte for byte, and every way the upload can stop.
#include <filesystem>
#include <utility>

#include "support/file_hold.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

using UploadFileTest = UploadTest;

// What a terminal holding one data file sends for a whole upload, up to the
// field blocks; the caller adds what follows them.
Bytes Terminal_Start(char designator, int records, int fields, const Bytes& leading_block) {
    // The designator is a digit character, so '2' - '0' gives file index 2 for the status text. In
    // the closing pair, 'x' answers the request's opening ENQ and 0x06 accepts the frame; the
    // failure cases below send the same pair cut short or ending in 0x15.
    return Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(designator - '0', records, fields))),
                B({'x', 0x06}), leading_block});
}
Bytes Field_Blocks(const std::vector<std::string>& fields) {
    Bytes out;
    for (const auto& f : fields) {
        // A counted block is one count byte, the payload and a sum of the payload bytes: "BBB"
        // goes out as 3, 'B', 'B', 'B', 0xC6, since 3 * 0x42 is 0xC6.
        const Bytes b = Counted(f);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}
// What the host sends up to and including the leading field's ENQ.
Bytes Host_Start(char designator) { return Cat({Handshake(), Status_Request(), Upload_Request(designator), B({0x05})}); }
// One ACK for each block the host accepts. With n = 0 the result is empty, which the cases without
// any fields rely on.
Bytes Acks(std::size_t n) { return Bytes(n, 0x06); }

// Six values fill either two records of three fields or three records of two.
const std::vector<std::string> kSix = {"a", "b", "c", "d", "e", "f"};

// Each case scripts the terminal's whole side first, then makes the one call and compares file,
// sent bytes, error code and line state. Nothing answers on the fly, so the script has to match
// the order in which the host reads.
TEST_F(UploadFileTest, WholeUploadOfSmallTerminals) {
    struct Case {
        const char* name;
        const char* settings;  // nullptr: no settings file
        char designator;
        // records * fields must equal the number of values. With fewer values the host would run
        // into the silence early, with more some would stay pending.
        int records, fields;
        std::vector<std::string> values;
        std::string output;
    };
    // The leading field "H" becomes the header line and takes only the line end. Empty fields keep
    // their separator: "", "", "p", "" with a space and LF give " \n" and then "p \n".
    const Case cases[] = {
        {"header, comma, CR LF", "','\nCRLF\nYes\n", '2', 2, 3, kSix, "H\r\na,b,c\r\nd,e,f\r\n"},
        {"no header", "','\nCRLF\nNo\n", '2', 2, 3, kSix, "a,b,c\r\nd,e,f\r\n"},
        {"empty separator and line end", "None\nNone\nYes\n", '2', 2, 3, kSix, "Habcdef"},
        {"one field per record", "';'\nLF\nYes\n", '0', 3, 1, {"x", "y", "z"}, "H\nx\ny\nz\n"},
        {"no records", "','\nCRLF\nYes\n", '8', 0, 3, {}, "H\r\n"},
        {"no fields", "','\nCRLF\nYes\n", '5', 2, 0, {}, "H\r\n"},
        {"no records, no header", "','\nCRLF\nNo\n", '5', 0, 3, {}, ""},
        {"defaults without a settings file", nullptr, '2', 2, 3, kSix, "H\ra,b,c\rd,e,f\r"},
        {"space separator, empty fields", "Space\nLF\nNo\n", '1', 2, 2, {"", "", "p", ""}, " \np \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent() is compared from the first byte of the conversation, so no bytes or codes of the
        // previous case may remain.
        Fresh();
        TempFolder folder;
        if (c.settings != nullptr) folder.Write("UPLOAD.SET", c.settings);
        Open();
        Push(Terminal_Start(c.designator, c.records, c.fields, Counted("H")));
        Push(Field_Blocks(c.values));
        dev().Push_Silence();  // after the final ACK
        // The call takes a zero-terminated string, while the case holds a single character.
        const char file[] = {c.designator, '\0'};
        EXPECT_EQ(VEK_Upload_File(file, "out.txt"), 1);
        EXPECT_EQ(folder.Read("out.txt"), c.output);
        // The leading field has an ACK of its own: six values give seven ACKs and then the ESC.
        // Without records or fields there is one ACK and the ESC.
        EXPECT_EQ(Sent(), Cat({Host_Start(c.designator), Acks(c.values.size()), B({0x06, 0x1B})}));
        // A successful upload still leaves a code behind, so success has to be read from the
        // return value and not from the last error.
        EXPECT_EQ(VEK_Get_Last_Error(), -4);  // the final silence
        Expect_Online(false);
        // The scripted silence must have been consumed too, which shows that the host did listen
        // once more after its last ACK.
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// The count byte decides how much is read, but the text written ends at the first zero byte: the
// five bytes 'a', 'b', 0, 'c', 'd' reach the file as "ab". High bytes pass unchanged, and a comma
// or quote inside a field is neither escaped nor quoted.
TEST_F(UploadFileTest, FieldsAreWrittenAsReceived) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nNo\n");
    Open();
    // 255 is the largest length a single count byte can announce.
    const std::string longest(255, 'W');
    const Bytes zero_inside = B({'a', 'b', 0x00, 'c', 'd'});
    const Bytes high = B({0xE9, 0x80, 0xFF, ',', '"'});
    Push(Terminal_Start('3', 1, 3, Counted("H")));
    Push(Cat({Counted(zero_inside), Counted(longest), Counted(high)}));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("3", "out.txt"), 1);
    EXPECT_EQ(folder.Read("out.txt"), "ab," + longest + ",\xE9\x80\xFF,\"\r\n");
}

// The new content is 17 bytes (3 for the header line, 7 for each record). Had the old 1000 bytes
// only been overwritten in place, 983 of them would still follow.
TEST_F(UploadFileTest, ExistingFileIsOverwrittenAndCutNeverAppended) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
    folder.Write("out.txt", std::string(1000, 'Z'));
    Open();
    Push(Terminal_Start('2', 2, 3, Counted("H")));
    Push(Field_Blocks(kSix));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("2", "out.txt"), 1);
    EXPECT_EQ(folder.Read("out.txt"), "H\r\na,b,c\r\nd,e,f\r\n");
}

long g_calls = 0;
std::vector<std::pair<long, long>> g_progress;
void VEK_CALL On_Progress(void* ctx, long done, long total) {
    // Adds the int behind ctx instead of a constant, so the total comes out right only if the
    // registered pointer is handed back unchanged.
    g_calls += *static_cast<int*>(ctx);
    g_progress.emplace_back(done, total);
}

// Three records of two fields give exactly three calls, numbered from 1. Neither the header nor a
// single field causes one.
TEST_F(UploadFileTest, ProgressAfterEachRecord) {
    TempFolder folder;
    Open();
    int one = 1;
    g_calls = 0;
    g_progress.clear();
    VEK_Set_Progress_Handler(&On_Progress, &one);
    Push(Terminal_Start('6', 3, 2, Counted("H")));
    Push(Field_Blocks(kSix));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("6", "out.txt"), 1);
    EXPECT_EQ(g_progress, (std::vector<std::pair<long, long>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(g_calls, 3);
    // The handler's context points at a local variable, so it is taken out before that variable
    // goes away.
    VEK_Set_Progress_Handler(nullptr, nullptr);
}

// The valid designators are '0' to '8'. Besides '9', the list holds '/' and ':', the characters
// directly before '0' and after '9' in ASCII, which a range check off by one would let through.
TEST_F(UploadFileTest, DesignatorOutsideTheNineFilesIsRefusedBeforeAnything) {
    TempFolder folder;
    Open();
    // An answer lies ready so that a handshake sent by mistake would succeed and show up in
    // Sent(), instead of stopping on a silent line.
    Push(Handshake_Answer());
    for (const char* file : {"9", "A", "", "/", ":"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(VEK_Upload_File(file, "out.txt"), 0);
    }
    EXPECT_EQ(VEK_Upload_File(nullptr, "out.txt"), 0);
    EXPECT_EQ(VEK_Upload_File("1", nullptr), 0);
    EXPECT_TRUE(Sent().empty());
    // A refused argument is reported by the return value 0 alone and sets no error code.
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_FALSE(folder.Exists("out.txt"));
}

TEST_F(UploadFileTest, FailedHandshakeOpensNothing) {
    TempFolder folder;
    Open();
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("1", "out.txt"), 0);
    // Only the handshake goes out. No ESC follows it, unlike the failures after a completed
    // handshake.
    EXPECT_EQ(Sent(), B({0x05, 0x0D}));
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    EXPECT_FALSE(folder.Exists("out.txt"));
}

// The status reply has to be complete before the output file is opened, so a failure here must
// leave an existing file with its content. By then the terminal is online, and the ESC takes it
// offline again.
TEST_F(UploadFileTest, FailedStatusReadStopsBeforeTheFileAndSendsEsc) {
    struct Case {
        const char* name;
        Bytes answer;  // to the "RX" frame, then silence
        // How much goes out depends on where the answer stops: no answer to the ENQ leaves just
        // that byte, a refusal comes after the whole "RX" frame.
        Bytes sent;    // between handshake and ESC
        // A silence gives -4. A refusal by the terminal fails the call as well but records no
        // code.
        int error;
    };
    const Case cases[] = {
        {"silent", Bytes{}, B({0x05}), -4},
        {"refused", B({'x', 0x15}), B({0x05, 0x02, 'R', 'X', 0x03}), 0},
        {"reply cut short", Cat({B({'x', 0x06, 0x02}), B("DATA0      1")}), Status_Request(), -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        TempFolder folder;
        folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
        folder.Write("old.txt", "KEEP");  // opening it would cut it at the end
        Open();
        Push(Cat({Handshake_Answer(), c.answer}));
        dev().Push_Silence();
        EXPECT_EQ(VEK_Upload_File("0", "old.txt"), 0);
        EXPECT_EQ(Sent(), Cat({Handshake(), c.sent, B({0x1B})}));
        EXPECT_EQ(folder.Read("old.txt"), "KEEP");
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        Expect_Online(false);
    }
}

// The output is opened between the status reply and the upload request. When that fails, the
// terminal has not been asked for data yet, so the line stays online and the caller decides what
// comes next.
TEST_F(UploadFileTest, OutputInAMissingFolderLeavesTheTerminalOnline) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
    Open();
    VEK_Remot_Set_Debug_On();
    Push(Handshake_Answer());
    Push(Status_Answer(Status_Text(One_File(1, 4, 4))));
    EXPECT_EQ(VEK_Upload_File("1", "no/such/folder/out.txt"), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -11);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Open File."});
    EXPECT_EQ(Sent(), Cat({Handshake(), Status_Request()}));
    EXPECT_TRUE(Is_Online());
    // Going offline by hand sends the ESC that the failed call left out.
    EXPECT_EQ(VEK_Remot_Offline(), 1);
    EXPECT_EQ(Sent(), Cat({Handshake(), Status_Request(), B({0x1B})}));
}

TEST_F(UploadFileTest, FileHeldByAnotherOpenIsNotTouched) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
    folder.Write("held.txt", "HELD ELSEWHERE");
    FileHold other("held.txt");
    // Without a working hold, the rest of the test would prove nothing.
    ASSERT_TRUE(other.Held());
    Open();
    Push(Handshake_Answer());
    Push(Status_Answer(Status_Text(One_File(1, 4, 4))));
    EXPECT_EQ(VEK_Upload_File("1", "held.txt"), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -11);
    EXPECT_TRUE(Is_Online());
    EXPECT_EQ(folder.Read("held.txt"), "HELD ELSEWHERE");  // not emptied by the attempt
    other.Release();

    // Released: the same call now goes through.
    dev().Clear_Written();
    // The second call does its own handshake and status read although the first one left the line
    // online.
    Push(Handshake_Answer());
    Push(Status_Answer(Status_Text(One_File(1, 1, 1))));
    Push(B({'x', 0x06}));
    Push(Cat({Counted("H"), Counted("v")}));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("1", "held.txt"), 1);
    EXPECT_EQ(folder.Read("held.txt"), "H\r\nv\r\n");
}

// The file is cut once the status reply is in, so the 300 old bytes are gone even when the upload
// request is refused. After that each accepted field stays: with a to d received and then silence
// the file ends in "d,", because a field is written together with the separator behind it.
TEST_F(UploadFileTest, IncompleteUploadKeepsTheCompleteFieldsAndFails) {
    struct Case {
        const char* name;
        Bytes after_status;  // the terminal's bytes after the status reply
        // Begins with the upload request. The ACKs count the leading field as well, so a stop
        // after field d shows five.
        Bytes host_after_status;
        std::string output;
        int error;
    };
    // The refused and the silent case also expect this request in full, since the missing or
    // negative answer comes after its last byte.
    const Bytes frame = Upload_Request('2');
    // A bad checksum costs NAK and ENQ, at most three times for one field. The fourth bad copy is
    // answered with ESC instead, the code is -9, and nothing of that field is written.
    const Case cases[] = {
        {"upload refused", B({'x', 0x15}), Cat({frame, B({0x1B})}), "", 0},
        {"upload silent", B({'x'}), Cat({frame, B({0x1B})}), "", -4},
        {"leading field silent", B({'x', 0x06}), Cat({frame, B({0x05, 0x1B})}), "", -4},
        {"field silent midway", Cat({B({'x', 0x06}), Counted("H"), Field_Blocks({"a", "b", "c", "d"})}),
         Cat({frame, B({0x05}), Acks(5), B({0x1B})}), "H\r\na,b,c\r\nd,", -4},
        {"last field silent", Cat({B({'x', 0x06}), Counted("H"), Field_Blocks({"a", "b", "c", "d", "e"})}),
         Cat({frame, B({0x05}), Acks(6), B({0x1B})}), "H\r\na,b,c\r\nd,e,", -4},
        {"checksum never right", Cat({B({'x', 0x06}), Counted("H"), Counted("a"), Bad_Counted("b"), Bad_Counted("b"),
                                      Bad_Counted("b"), Bad_Counted("b")}),
         Cat({frame, B({0x05, 0x06, 0x06, 0x15, 0x05, 0x15, 0x05, 0x15, 0x05, 0x1B})}), "H\r\na,", -9},
        {"resend silent", Cat({B({'x', 0x06}), Counted("H"), Bad_Counted("a")}),
         Cat({frame, B({0x05, 0x06, 0x15, 0x05, 0x1B})}), "H\r\n", -4},
        {"leading field checksum never right",
         Cat({B({'x', 0x06}), Bad_Counted("H"), Bad_Counted("H"), Bad_Counted("H"), Bad_Counted("H")}),
         Cat({frame, B({0x05, 0x15, 0x05, 0x15, 0x05, 0x15, 0x05, 0x1B})}), "", -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        TempFolder folder;
        folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
        folder.Write("out.txt", std::string(300, 'O'));
        Open();
        Push(Handshake_Answer());
        Push(Status_Answer(Status_Text(One_File(2, 2, 3))));
        Push(c.after_status);
        dev().Push_Silence();
        EXPECT_EQ(VEK_Upload_File("2", "out.txt"), 0);
        EXPECT_EQ(folder.Read("out.txt"), c.output);
        EXPECT_EQ(Sent(), Cat({Handshake(), Status_Request(), c.host_after_status}));
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        Expect_Online(false);
    }
}

TEST_F(UploadFileTest, WrongChecksumIsAskedAgainUpToThreeTimes) {
    // Field c refused twice, right at the third resend; field e right at the first.
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
    Open();
    Push(Terminal_Start('2', 2, 3, Counted("H")));
    // Three bad copies of c use up all three resends, and the fourth copy is accepted. Field e
    // then needs one, which shows that the count starts anew for each field.
    Push(Cat({Counted("a"), Counted("b"), Bad_Counted("c"), Bad_Counted("c"), Bad_Counted("c"), Counted("c"), Counted("d"),
              Bad_Counted("e"), Counted("e"), Counted("f")}));
    dev().Push('?');  // the final ACK answered: nothing overwrites the code
    EXPECT_EQ(VEK_Upload_File("2", "out.txt"), 1);
    EXPECT_EQ(folder.Read("out.txt"), "H\r\na,b,c\r\nd,e,f\r\n");
    // NAK refuses the copy and ENQ asks for the next one. The ACK follows only when a copy is
    // right.
    const Bytes resend = B({0x15, 0x05});
    EXPECT_EQ(Sent(), Cat({Host_Start('2'), B({0x06, 0x06, 0x06}), resend, resend, resend, B({0x06, 0x06}), resend,
                           B({0x06}), B({0x06, 0x1B})}));
    // Recovered fields lost nothing, so they leave no -9 behind.
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

// Field b announces three bytes, one arrives before the terminal stalls,
// and the byte after the stall, 'B', matches the sum of "B" and two zero
// bytes: the field is asked again and only the whole one reaches the file.
TEST_F(UploadFileTest, ShortFieldIsAskedAgainNeverWritten) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
    Open();
    dev().offers_ready = true;  // the stall is seen inside the payload read
    Push(Terminal_Start('2', 1, 3, Counted("H")));
    Push(Counted("a"));
    // Count 3 with a single payload byte. If the two missing bytes were taken as zero, the sum
    // would be 0x42, which is the 'B' that comes after the stall.
    Push(B({3, 'B'}));
    dev().Push_Silence();
    Push(B({'B'}));
    Push(B({3, 'B', 'B', 'B', 0xC6}));
    Push(Counted("c"));
    dev().Push_Silence();  // after the final ACK
    EXPECT_EQ(VEK_Upload_File("2", "out.txt"), 1);
    EXPECT_EQ(folder.Read("out.txt"), "H\r\na,BBB,c\r\n");
    // H and a are acknowledged, b costs one NAK and ENQ before its ACK, then c gets its ACK and
    // the ESC ends the upload.
    EXPECT_EQ(Sent(), Cat({Host_Start('2'), B({0x06, 0x06, 0x15, 0x05, 0x06, 0x06, 0x1B})}));
    EXPECT_EQ(dev().Pending(), 0u);
}

TEST_F(UploadFileTest, DebugMessagesOfACompleteUploadWithoutSettings) {
    TempFolder folder;
    Open();
    VEK_Remot_Set_Debug_On();
    Push(Terminal_Start('4', 1, 2, Counted("H")));
    Push(Field_Blocks({"a", "b"}));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("4", "out.txt"), 1);
    // The order follows the call: the missing settings file is reported first, the silence after
    // the last ACK second. Neither makes the upload fail.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Upload Set Error", "Read Time Out"}));
    EXPECT_EQ(folder.Read("out.txt"), "H\ra,b\r");
}

// A wait time of 0 means no limit, yet the end of an upload is recognised by silence. The last
// wait therefore needs a limit of its own, and the caller's unlimited setting has to be back
// afterwards.
TEST_F(UploadFileTest, FinishWithoutAWaitLimitCannotHang) {
    TempFolder folder;
    Open();
    ASSERT_EQ(VEK_Wait_Time(0), 1);
    Push(Terminal_Start('4', 1, 1, Counted("H")));
    Push(Counted("a"));
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_File("4", "out.txt"), 1);
    EXPECT_EQ(dev().timeouts.interval, 0u);  // no limit again after the bounded wait
    EXPECT_EQ(dev().timeouts.total_constant, 0u);
}

TEST_F(UploadFileTest, OutputThatCannotBeWrittenFails) {
    // A device that refuses every write; Windows has none to name.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nCRLF\nYes\n");
    Open();
    Push(Terminal_Start('2', 2, 3, Counted("H")));
    Push(Field_Blocks(kSix));
    dev().Push_Silence();
    // On Linux this device opens normally and refuses the data. The output is only 17 bytes, so a
    // buffered writer may meet the refusal as late as the flush or close, and the call must still
    // return 0.
    EXPECT_EQ(VEK_Upload_File("2", "/dev/full"), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -11);
    // Only the last byte is compared, because how far the conversation gets depends on when the
    // write fails.
    EXPECT_EQ(Sent().back(), 0x1B);
    Expect_Online(false);
}

}  // namespace
}  // namespace vek::test
