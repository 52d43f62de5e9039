// The upload steps byte for byte: first-field and pause flags, resend,
// terminate, finish, and the command frames of upload and delete.
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

using UploadControlTest = UploadTest;

// A field request starts with ENQ (0x05) only while the first-field flag is set, which an
// acknowledged upload does; the field step then clears it, so later requests start with ACK
// (0x06). Three fields after one upload therefore send 05 06 06, and an empty field counts as a
// good one.
TEST_F(UploadControlTest, FirstFieldIsAskedWithEnqThenEachWithAck) {
    Online();
    // These answer the command frame in two steps: 'x' follows the opening ENQ, where its value
    // does not matter, and 0x06 acknowledges the frame itself. Replies are used up in the order
    // they are pushed, so the fields must come after them.
    Push(B({'x', 0x06}));
    Push(Counted("H"));
    Push(Counted("abc"));
    Push(Counted(""));
    // Only the first character of the argument goes into the frame; the rest of the text has no
    // effect.
    ASSERT_EQ(VEK_Upload("3rest ignored"), 1);
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_STREQ(g.text(), "H");
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_STREQ(g.text(), "abc");
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_STREQ(g.text(), "");
    EXPECT_EQ(Sent(), Cat({Upload_Request('3'), B({0x05, 0x06, 0x06})}));
    EXPECT_TRUE(g.Guards_Intact());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

// The first field meets silence and fails with -4, yet the next request goes out as 0x06 and not
// 0x05. The flag is thus cleared by the attempt, not by its success.
TEST_F(UploadControlTest, FailedFirstFieldStillClearsTheFirstFieldFlag) {
    Online();
    Push(B({'x', 0x06}));
    dev().Push_Silence();
    Push(Counted("a"));
    ASSERT_EQ(VEK_Upload("0"), 1);
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(Sent(), Cat({Upload_Request('0'), B({0x05, 0x06})}));
}

// An upload that is not acknowledged leaves the flag as the one before set it.
TEST_F(UploadControlTest, FailedUploadLeavesTheFirstFieldFlagAsItWas) {
    Online();
    // The second pair ends in 0x15, so the upload of "2" is refused after its whole frame was
    // sent.
    Push(B({'x', 0x06, 'x', 0x15}));
    Push(Counted("a"));
    ASSERT_EQ(VEK_Upload("1"), 1);
    EXPECT_EQ(VEK_Upload("2"), 0);
    EXPECT_EQ(First_Field_Flag(), 1);
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    // Both frames are there in full, and the last 0x05 is the field request, still in its
    // first-field form because the refused upload did not clear what the first one set.
    EXPECT_EQ(Sent(), B({0x05, 0x02, 'C', 'U', '1', 0x03, 0x05, 0x02, 'C', 'U', '2', 0x03, 0x05}));
}

// Terminate sends 0x1B and takes any byte as its answer, here 'z'. It leaves the first-field flag
// alone, so the field after it is asked with 0x05.
TEST_F(UploadControlTest, TerminateBeforeAnyFieldKeepsTheFirstFieldFlag) {
    Online();
    Push(B({'x', 0x06, 'z'}));
    Push(Counted("a"));
    ASSERT_EQ(VEK_Upload("1"), 1);
    EXPECT_EQ(VEK_Upload_Terminate(), 1);
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(Sent(), Cat({Upload_Request('1'), B({0x1B, 0x05})}));
}

// The pause flag lives until continue or terminate; neither finish nor a new upload clears it.
// While it is set, a field step sends two bytes: its own request and then ENQ.
TEST_F(UploadControlTest, PauseAddsEnqAfterEveryFieldStepUntilContinue) {
    Online();
    Push(B({'x', 0x06}));
    Push(Counted("a"));
    dev().Push_Silence();  // a failed step is followed by ENQ as well
    Push(Counted("c"));
    dev().Push_Silence();  // after the final ACK
    Push(B({'x', 0x06}));  // a new upload while still paused
    Push(Counted("d"));
    Push(Counted("e"));
    ASSERT_EQ(VEK_Upload("2"), 1);
    EXPECT_EQ(VEK_Upload_Pause(), 1);
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(VEK_Get_Field(g.text()), 0);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(VEK_Upload_Finish(), 1);
    ASSERT_EQ(VEK_Upload("2"), 1);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(VEK_Upload_Continue(), 1);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_STREQ(g.text(), "e");
    // After the pause's own 0x05 come the pairs 05 05, 06 05 and 06 05 for three fields, the
    // failed second one included, and finish adds a single 06. The second upload gives 05 05 for
    // its first field; continue sends nothing, and the field after it is a bare 06.
    EXPECT_EQ(Sent(), Cat({Upload_Request('2'), B({0x05,  // pause
                                                   0x05, 0x05, 0x06, 0x05, 0x06, 0x05, 0x06}),
                           Upload_Request('2'), B({0x05, 0x05, 0x06})}));
    EXPECT_EQ(Pause_Flag(), 0);
}

// No upload came before, so the first-field flag is clear and the field is asked with 0x06. The
// missing ENQ behind it shows that terminate ended the pause.
TEST_F(UploadControlTest, TerminateClearsThePauseFlag) {
    Online();
    Push(B({'z'}));
    Push(Counted("a"));
    EXPECT_EQ(VEK_Upload_Pause(), 1);
    EXPECT_EQ(VEK_Upload_Terminate(), 1);
    EXPECT_EQ(Pause_Flag(), 0);
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(Sent(), B({0x05, 0x1B, 0x06}));  // no ENQ after the field
}

// Resend always asks with the pair 0x15 0x05, whatever the two flags say. Both are set before the
// call, so a change to either, or an extra ENQ, would show.
TEST_F(UploadControlTest, ResendAsksWithNakEnqAndChangesNoFlag) {
    struct Case {
        const char* name;
        int data_bits;
        Bytes in;
        bool silence;
        Bytes after_silence;
        int result, error;
        std::string stored;
    };
    // A wrong checksum makes resend return 0 without an error code, unlike a field step, which
    // records -9. The received bytes stay in the caller's area either way, so the result has to be
    // checked before the text is used.
    const Case cases[] = {
        {"good", 8, Counted("again"), false, {}, 1, 0, "again"},
        {"wrong checksum, no code", 8, Bad_Counted("again"), false, {}, 0, 0, "again"},
        {"silent", 8, Bytes{}, true, {}, 0, -4, ""},
        // The sum of 0xFF and 0x86 is 0x185; a 7-bit line carries its low
        // seven bits only.
        {"7 bits: the low seven bits", 7, B({2, 0xFF, 0x86, 0x05}), false, {}, 1, 0, "\xFF\x86"},
        {"7 bits: the full sum is wrong", 7, B({2, 0xFF, 0x86, 0x85}), false, {}, 0, 0, "\xFF\x86"},
        // Three announced, one arrived before the stall; the byte after it
        // matches the sum of "A" and two zero bytes but the field is short.
        {"short field, matching byte after the stall", 8, B({3, 'A'}), true, B({'A'}), 0, 0, "A\xA5\xA5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online(c.data_bits);
        dev().offers_ready = true;  // the stall is seen inside the payload read
        Push(B({'x', 0x06}));
        Push(c.in);
        if (c.silence) dev().Push_Silence();
        Push(c.after_silence);
        ASSERT_EQ(VEK_Upload("4"), 1);
        VEK_Upload_Pause();
        // Drops the upload frame and the pause's ENQ, so that what is compared below is the resend
        // alone.
        dev().Clear_Written();
        GuardedArea g(256);
        // In the silent case nothing is stored, so the area must already begin with a zero for the
        // text to read as empty.
        g.area()[0] = 0;
        EXPECT_EQ(VEK_Upload_Resend(g.text()), c.result);
        EXPECT_EQ(std::string(g.text()), c.stored);
        EXPECT_TRUE(g.Guards_Intact());
        EXPECT_EQ(Sent(), B({0x15, 0x05}));  // no ENQ for the pause flag
        EXPECT_EQ(First_Field_Flag(), 1);
        EXPECT_EQ(Pause_Flag(), 1);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        // Nothing may be left over: in the short case the byte after the stall has to be read too,
        // or it would be taken as the start of the next answer.
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// A field whose payload arrived short is never a field, whatever byte is
// read as its checksum; on a 7-bit line the checksum is the low seven bits
// of the sum, for the fields as for every block.
TEST_F(UploadControlTest, GetFieldTakesOnlyAWholeBlockWithItsChecksum) {
    struct Case {
        const char* name;
        int data_bits;
        Bytes in;
        Bytes after_silence;  // nothing: no stall
        int result, error;
        std::string stored;
    };
    // A block is a length byte, that many payload bytes and their sum. An empty field has the sum
    // 0, so 00 00 is good and 00 01 fails with -9. In the short case the text ends after the three
    // announced bytes, and the two that never arrived still read 0xA5.
    const Case cases[] = {
        {"short field, matching byte after the stall", 8, B({3, 'A'}), B({'A'}), 0, -9, "A\xA5\xA5"},
        {"7 bits: the low seven bits", 7, B({2, 0xFF, 0x86, 0x05}), {}, 1, 0, "\xFF\x86"},
        {"7 bits: the full sum is wrong", 7, B({2, 0xFF, 0x86, 0x85}), {}, 0, -9, "\xFF\x86"},
        {"empty field, checksum 0", 8, B({0x00, 0x00}), {}, 1, 0, ""},
        {"empty field, checksum not 0", 8, B({0x00, 0x01}), {}, 0, -9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online(c.data_bits);
        dev().offers_ready = true;
        Push(B({'x', 0x06}));
        Push(c.in);
        if (!c.after_silence.empty()) dev().Push_Silence();
        Push(c.after_silence);
        ASSERT_EQ(VEK_Upload("1"), 1);
        GuardedArea g(256);
        EXPECT_EQ(VEK_Get_Field(g.text()), c.result);
        EXPECT_EQ(std::string(g.text()), c.stored);
        EXPECT_TRUE(g.Guards_Intact());
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        EXPECT_EQ(dev().Pending(), 0u);
    }
}

// Debug is on, so a message would be logged if there were one. A time-out does log a text, but a
// bad checksum is reported through the result and the code only.
TEST_F(UploadControlTest, WrongChecksumRecordsMinus9WithoutAMessage) {
    Online();
    VEK_Remot_Set_Debug_On();
    Push(Bad_Counted("abc"));
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 0);
    EXPECT_STREQ(g.text(), "abc");  // the failed block's bytes are there
    EXPECT_EQ(VEK_Get_Last_Error(), -9);
    EXPECT_TRUE(log.texts.empty());
}

// The two steps read the answer in opposite ways. Terminate needs one, and even 0x15 will do;
// finish succeeds on silence, and an answered byte makes it return 0. The expected silence still
// records -4 and logs the time-out, so after finish the result decides, not the error code.
TEST_F(UploadControlTest, TerminateAndFinishAnswers) {
    struct Case {
        const char* name;
        bool finish;
        bool answered;
        int result, error;
    };
    const Case cases[] = {
        {"terminate answered", false, true, 1, 0},
        {"terminate silent", false, false, 0, -4},
        {"finish silent: done", true, false, 1, -4},
        {"finish answered", true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        log = MessageLog{};
        Online();
        VEK_Remot_Set_Debug_On();
        c.answered ? dev().Push(0x15) : dev().Push_Silence();
        EXPECT_EQ(c.finish ? VEK_Upload_Finish() : VEK_Upload_Terminate(), c.result);
        EXPECT_EQ(Sent(), B({c.finish ? 0x06 : 0x1B}));
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        EXPECT_EQ(log.texts, c.error == -4 ? std::vector<std::string>{"Read Time Out"} : std::vector<std::string>{});
    }
}

// The read time-outs in force at each read since event `from`.
std::vector<dev::Timeouts> Timeouts_Of_Reads(std::size_t from) {
    std::vector<dev::Timeouts> seen;
    const auto& ev = mem::Device().Events();
    for (std::size_t i = from; i < ev.size(); ++i) {
        if (ev[i].kind == mem::EventKind::Read || ev[i].kind == mem::EventKind::Timeout) seen.push_back(ev[i].timeouts);
    }
    return seen;
}

TEST_F(UploadControlTest, FinishWithoutAWaitLimitWaitsAtMost1000Ms) {
    Open();
    // The handshake applies the stored wait time to the port, so it has to be set before going
    // online. Zero means no limit at all.
    ASSERT_EQ(VEK_Wait_Time(0), 1);
    dev().Push({0x06, 0x07, 0x06});
    ASSERT_EQ(VEK_Remot_Online(), 1);
    dev().Clear_Written();
    const std::size_t from = dev().Events().size();
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_Finish(), 1);
    const auto seen = Timeouts_Of_Reads(from);
    // Exactly one read: finish waits once and does not try again.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].interval, 1000u);
    EXPECT_EQ(seen[0].total_constant, 990u);
    // The stored wait time (no limit) is in force again.
    EXPECT_EQ(dev().timeouts.interval, 0u);
    EXPECT_EQ(dev().timeouts.total_multiplier, 0u);
    EXPECT_EQ(dev().timeouts.total_constant, 0u);
    EXPECT_EQ(Wait_Time_Setting(), 0u);
}

TEST_F(UploadControlTest, FinishIsBoundedWheneverThePortHasNoReadLimit) {
    // What bounds the wait is the time-out in force on the port (the wait
    // time applied at open or by the handshake), and where that sets no
    // limit a silent terminal must still not hang it.
    struct Case {
        const char* name;
        bool online;
        std::uint32_t wait;
        // The interval in force while finish waits after its ACK, which can differ from what the
        // port has before and after.
        std::uint32_t interval_at_ack;
        dev::Timeouts after;
    };
    // A wait of 50 is set as 10 per byte plus a constant of 40, which gives 50 for the single byte
    // read here; 1000 becomes 10 and 990 in the same way. Only the case with wait 0 needs the
    // temporary limit of 1000.
    const Case cases[] = {
        {"never online: the wait time applied at open", false, 1000, 1000, dev::Timeouts{1000, 10, 990}},
        {"online with wait 0", true, 0, 1000, dev::Timeouts{0, 0, 0}},
        {"online with wait 50", true, 50, 50, dev::Timeouts{50, 10, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Open();
        if (c.online) {
            ASSERT_EQ(VEK_Wait_Time(c.wait), 1);
            dev().Push({0x06, 0x07, 0x06});
            ASSERT_EQ(VEK_Remot_Online(), 1);
        }
        // For the case that never goes online this also pins the setting a fresh port starts with,
        // 1000.
        ASSERT_EQ(Wait_Time_Setting(), c.wait);
        dev().Clear_Written();
        const std::size_t from = dev().Events().size();
        dev().Push_Silence();
        EXPECT_EQ(VEK_Upload_Finish(), 1);
        EXPECT_EQ(Sent(), B({0x06}));
        const auto seen = Timeouts_Of_Reads(from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].interval, c.interval_at_ack);
        // The port is left with exactly the time-outs it had.
        EXPECT_EQ(dev().timeouts.interval, c.after.interval);
        EXPECT_EQ(dev().timeouts.total_multiplier, c.after.total_multiplier);
        EXPECT_EQ(dev().timeouts.total_constant, c.after.total_constant);
        EXPECT_EQ(Wait_Time_Setting(), c.wait);
        EXPECT_EQ(VEK_Get_Last_Error(), -4);
    }
}

// A limit that is already set is used as it is, not raised to 1000.
TEST_F(UploadControlTest, FinishWithAWaitTimeKeepsIt) {
    Open();
    ASSERT_EQ(VEK_Wait_Time(50), 1);
    dev().Push({0x06, 0x07, 0x06});
    ASSERT_EQ(VEK_Remot_Online(), 1);
    const std::size_t from = dev().Events().size();
    dev().Push_Silence();
    EXPECT_EQ(VEK_Upload_Finish(), 1);
    const auto seen = Timeouts_Of_Reads(from);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].interval, 50u);
}

// Both commands share one frame: ENQ, an answer, then 0x02, the text and 0x03. The text is "CU" or
// "CE" plus the first character of the file argument, so "5xyz" sends CE5.
TEST_F(UploadControlTest, UploadAndDeleteCommandFrames) {
    struct Case {
        const char* name;
        bool del;
        const char* file;
        int answer;  // to the frame; -1 silence
        Bytes text;
        int result, error, first_field;
    };
    // Only an acknowledged upload sets the first-field flag; an acknowledged delete does not. The
    // refused arguments return 0 with no error code, so the code alone cannot tell them from
    // success.
    const Case cases[] = {
        {"upload", false, "7", 0x06, B("CU7"), 1, 0, 1},
        // Not a data file: refused before anything is sent.
        {"upload, empty text", false, "", 0x06, Bytes{}, 0, 0, 0},
        {"upload, not a data file", false, "9", 0x06, Bytes{}, 0, 0, 0},
        {"delete, empty text", true, "", 0x06, Bytes{}, 0, 0, 0},
        {"delete, letter", true, "A", 0x06, Bytes{}, 0, 0, 0},
        {"upload refused", false, "7", 0x15, B("CU7"), 0, 0, 0},
        {"upload silent", false, "7", -1, B("CU7"), 0, -4, 0},
        {"delete", true, "5xyz", 0x06, B("CE5"), 1, 0, 0},
        {"delete refused", true, "5", 0x15, B("CE5"), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        dev().Push('x');
        c.answer < 0 ? dev().Push_Silence() : dev().Push(static_cast<std::uint8_t>(c.answer));
        EXPECT_EQ(c.del ? VEK_Upload_Deletedata(c.file) : VEK_Upload(c.file), c.result);
        // An empty expected text stands for no bytes at all, not even the opening ENQ.
        EXPECT_EQ(Sent(), c.text.empty() ? Bytes{} : Cat({B({0x05, 0x02}), c.text, B({0x03})}));
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        EXPECT_EQ(First_Field_Flag(), c.first_field);
    }
}

// An open port is not enough for a command frame: without the handshake it fails with -7 before
// any byte is sent.
TEST_F(UploadControlTest, CommandFramesNeedTheTerminalOnline) {
    Open();
    EXPECT_EQ(VEK_Upload("1"), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -7);
    EXPECT_EQ(VEK_Upload_Deletedata("1"), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -7);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(First_Field_Flag(), 0);
}

// These steps need only an open port. Pause reads no answer: 'z' is left for terminate, and the
// silence for finish. Had pause taken 'z', terminate would have met the silence and returned 0.
TEST_F(UploadControlTest, FieldStepsSendWithoutTheOnlineFlag) {
    Open();
    Push(Counted("a"));
    Push(Counted("b"));
    dev().Push('z');
    dev().Push_Silence();
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(VEK_Upload_Resend(g.text()), 1);
    EXPECT_EQ(VEK_Upload_Pause(), 1);
    EXPECT_EQ(VEK_Upload_Terminate(), 1);
    EXPECT_EQ(VEK_Upload_Finish(), 1);
    EXPECT_EQ(Sent(), B({0x06, 0x15, 0x05, 0x05, 0x1B, 0x06}));
}

// The length is one byte, so a field holds at most 255 bytes, and the closing zero makes it 256. A
// caller's area below that is too small for the exported calls, which are given no size.
TEST_F(UploadControlTest, LongestFieldFillsExactlyTheDocumentedArea) {
    Online();
    const std::string longest(255, 'L');
    Push(Counted(longest));
    Push(Counted(longest));
    GuardedArea g(256);
    EXPECT_EQ(VEK_Get_Field(g.text()), 1);
    EXPECT_EQ(std::string(g.text()), longest);
    EXPECT_EQ(g.area()[255], 0);
    EXPECT_TRUE(g.Guards_Intact());
    GuardedArea r(256);
    EXPECT_EQ(VEK_Upload_Resend(r.text()), 1);
    EXPECT_EQ(std::string(r.text()), longest);
    EXPECT_TRUE(r.Guards_Intact());
}

TEST_F(UploadControlTest, CoreNeverWritesPastASmallerArea) {
    Online();
    Push(Counted(std::string(200, 'S')));
    GuardedArea g(150);
    // The core call is told the size. It stores the first 150 of 200 bytes and still returns 1,
    // with no closing zero, so the text is compared by length.
    EXPECT_EQ(Get_Field(g.area(), 150), 1);
    EXPECT_EQ(std::string(g.text(), 150), std::string(150, 'S'));
    EXPECT_TRUE(g.Guards_Intact());
}

TEST_F(UploadControlTest, PauseThatCannotBeSentStillReturns1) {
    Online();
    long writes = 0;
    for (const auto& e : dev().Events()) writes += e.kind == mem::EventKind::Write ? 1 : 0;
    // Writes are numbered from zero, so the count so far, handshake included, is the index of the
    // next one, the pause's ENQ.
    dev().fail_write_index = writes;
    EXPECT_EQ(VEK_Upload_Pause(), 1);
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
    // The flag is set although the ENQ failed, so later field steps still add theirs; only the
    // error code shows the failure.
    EXPECT_EQ(Pause_Flag(), 1);
}

// The terminal is online here, so the refusals come from the null check and not from the online
// test.
TEST_F(UploadControlTest, NullAreasAreRefusedBeforeAnythingIsSent) {
    Online();
    EXPECT_EQ(VEK_Get_Field(nullptr), 0);
    EXPECT_EQ(VEK_Upload_Resend(nullptr), 0);
    EXPECT_EQ(VEK_Upload(nullptr), 0);
    EXPECT_EQ(VEK_Upload_Deletedata(nullptr), 0);
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace vek::test
