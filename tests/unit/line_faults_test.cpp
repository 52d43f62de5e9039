// What a failing line must never do to the host: wait without bound, leave
// a hole in a frame, report a byte's failure after the steps that followed
// it, or apply a setting other than the one asked for.
#include <string>
#include <vector>

#include "protocol/frames.h"
#include "support/download_fixture.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

class LineFaultsTest : public UploadTest {
protected:
    // The index the next device write will have (the memory device counts
    // every write, from the first).
    static long Next_Write() {
        long writes = 0;
        for (const auto& e : mem::Device().Events()) writes += e.kind == mem::EventKind::Write ? 1 : 0;
        return writes;
    }
    static bool Timeouts_Are(const dev::Timeouts& t, std::uint32_t interval, std::uint32_t mult, std::uint32_t cons) {
        return t.interval == interval && t.total_multiplier == mult && t.total_constant == cons;
    }
};

// Reads after an open without the handshake are bounded by the stored wait
// time: the open applies it.
TEST_F(LineFaultsTest, OpenAppliesTheStoredWaitTime) {
    struct Case {
        const char* name;
        bool set_wait;
        std::uint32_t wait;
        dev::Timeouts expected;
    };
    const Case cases[] = {
        {"load-time wait time", false, 0, {1000, 10, 990}},
        {"wait time set before open", true, 300, {300, 10, 290}},
        {"no limit, as asked", true, 0, {0, 0, 0}},
        {"return at once", true, 0xFFFFFFFFu, {0xFFFFFFFFu, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (c.set_wait) {
            ASSERT_EQ(VEK_Wait_Time(c.wait), 1);
        }
        Open();
        EXPECT_TRUE(Timeouts_Are(dev().timeouts, c.expected.interval, c.expected.total_multiplier,
                                 c.expected.total_constant));
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
    }
}

// A port whose driver cannot keep read time-outs says so at open (the port
// stays open, as after a failed VEK_Wait_Time).
TEST_F(LineFaultsTest, OpenOnAPortWithoutReadTimeoutsReportsIt) {
    VEK_Remot_Set_Debug_On();
    dev().no_interval_timeouts = true;
    Open();
    EXPECT_EQ(log.texts, std::vector<std::string>{"Not Support Timeouts"});
    EXPECT_EQ(VEK_Get_Last_Error(), -2);
}

// A frame goes out in one write, however long; when that write fails the
// step fails with -3 at once: nothing more of the frame, and no wait for an
// answer to a frame the terminal never got whole.
TEST_F(LineFaultsTest, LongFrameGoesOutWholeOrTheStepFails) {
    const std::string text = "CA" + std::string(75002, 'x');
    Online();
    Push(B({0x06, 0x06}));
    EXPECT_EQ(VEK_Set_Flag(text.c_str()), 1);
    const auto& ev = dev().Events();
    std::vector<std::size_t> writes;
    for (const auto& e : ev) {
        if (e.kind == mem::EventKind::Write) writes.push_back(e.bytes.size());
    }
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.back(), text.size() + 2);  // STX, the text, ETX: one write
    EXPECT_EQ(Sent(), Cat({B({0x05, 0x02}), B(text), B({0x03})}));

    Fresh();
    log = MessageLog{};
    Online();
    VEK_Remot_Set_Debug_On();
    Push(B({0x06, 0x06}));
    dev().fail_write_index = Next_Write() + 1;  // the ENQ goes out, the frame does not
    EXPECT_EQ(VEK_Set_Flag(text.c_str()), 0);
    EXPECT_EQ(Sent(), B({0x05}));
    EXPECT_EQ(dev().Pending(), 1u);  // the answer to the frame was never awaited
    // STX and ETX each fail as a single byte would.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Error Send Char.", "Error Send Char."}));
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
}

TEST_F(LineFaultsTest, CountedBlockThatCannotBeWrittenFailsWithoutAwaitingAnAnswer) {
    Online();
    Push(B({0x06, 0x06}));
    ASSERT_EQ(Send_Command("BF"), 1);
    Push(B({0x06}));
    dev().fail_write_index = Next_Write();
    const std::uint8_t block[17] = {1, 2, 3};
    EXPECT_EQ(Send_Counted_Block(block, sizeof block), 0);
    EXPECT_EQ(dev().Pending(), 1u);
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
}

// A byte that cannot be written records its -3 (and shows its message) at
// its own step, before the codes of the steps after it.
TEST_F(LineFaultsTest, FailedByteReportsBeforeLaterSteps) {
    // Paused upload: the ENQ after a bad block fails, then the block's -9.
    Online();
    VEK_Remot_Set_Debug_On();
    ASSERT_EQ(VEK_Upload_Pause(), 1);
    Push(Bad_Counted("abc"));
    dev().fail_write_index = Next_Write() + 1;  // ACK goes out, the ENQ of the pause does not
    GuardedArea field(256);
    EXPECT_EQ(VEK_Get_Field(field.text()), 0);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Send Char."});
    EXPECT_EQ(VEK_Get_Last_Error(), -9);

    // The ACK of the status reply fails, then the output file cannot be
    // opened: -3 and its message first, then -11 and its own.
    Fresh();
    log = MessageLog{};
    TempFolder folder;
    folder.Write("UPLOAD.SET", "',' CRLF Yes\n");
    Open();
    VEK_Remot_Set_Debug_On();
    Push(Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(1, 1, 1)))}));
    // Handshake ENQ, U, T; the status frame's ENQ and STX RX ETX; its ACK.
    dev().fail_write_index = Next_Write() + 5;
    EXPECT_EQ(VEK_Upload_File("1", (folder.path() / "missing" / "out.csv").string().c_str()), 0);
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Error Send Char.", "Error Open File."}));
    EXPECT_EQ(log.code_before, (std::vector<int>{0, -3}));
    EXPECT_EQ(VEK_Get_Last_Error(), -11);

    // The download's check: the ACK of the status reply fails, so the counts
    // it read are no answer to go on; the check fails with that -3.
    Fresh();
    Online();
    Push(Cat({Settings_Answer(), Status_Answer(Status_Text({}))}));
    // The settings frame's ENQ and STX RC ETX; its ACK with the status
    // frame's ENQ; STX RX ETX; its ACK.
    dev().fail_write_index = Next_Write() + 4;
    EXPECT_EQ(VEK_Download_Checkdata(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
}

// Baud 0 is no line speed: the open holds the device but applies nothing.
TEST_F(LineFaultsTest, BaudZeroIsRefusedAtOpen) {
    VEK_Remot_Set_Debug_On();
    ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 0, 8, 0, 0), 1);
    log = MessageLog{};
    dev().settings.baud = 4321;  // what the device had
    VEK_Remot_Open_Comm();
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Set Comm. State"});
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_EQ(dev().settings.baud, 4321u);
    EXPECT_TRUE(dev().is_open);  // held
    EXPECT_FALSE(Port_Configured());
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -1);
}

}  // namespace
}  // namespace vek::test
