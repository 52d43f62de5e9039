// Online handshake and offline byte, byte for byte.
#include "support/mem_fixture.h"

namespace vek::test {
namespace {

using HandshakeTest = MemTest;

TEST_F(HandshakeTest, Outcomes) {
    struct Case {
        const char* name;
        // One answer per step: ENQ wants 0x06, U wants 0x07, and T takes whatever byte comes. The
        // first wrong or missing answer ends the handshake, so the list stops there.
        std::vector<int> answers;  // -1: silence
        Bytes sent;
        int result, error, online_after;
        std::vector<std::string> messages;
    };
    // A wrong answer ends the call with nothing more sent; a silent step is followed by 0x0D.
    // Silence at U thus sends 05 55 0D and gives -4, while a wrong byte there sends 05 55 and
    // gives -6.
    const Case cases[] = {
        {"complete", {0x06, 0x07, 0x41}, B({0x05, 'U', 'T'}), 1, 0, 1, {}},
        {"any third byte", {0x06, 0x07, 0x15}, B({0x05, 'U', 'T'}), 1, 0, 1, {}},
        {"NAK to ENQ", {0x15}, B({0x05}), 0, -6, 0, {"Remote Error"}},
        {"wrong answer to U", {0x06, 0x06}, B({0x05, 'U'}), 0, -6, 0, {"Remote Error"}},
        {"silent at ENQ", {-1}, B({0x05, 0x0D}), 0, -4, 0, {"Read Time Out"}},
        {"silent at U", {0x06, -1}, B({0x05, 'U', 0x0D}), 0, -4, 0, {"Read Time Out"}},
        {"silent at T", {0x06, 0x07, -1}, B({0x05, 'U', 'T', 0x0D}), 0, -4, 0, {"Read Time Out"}},
    };
    // Each case also with a parity error received before the call: a
    // completed handshake reports it (0, -5, online all the same) and clears
    // it; a failed one leaves it for the next.
    for (const bool parity_pending : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (parity_pending ? ", parity error pending" : ""));
            Fresh();
            log = MessageLog{};
            Open();
            if (parity_pending) {
                // The error is noted when the marked byte is read, so the byte has to be taken
                // here for the flag to be up as the handshake starts. The byte itself comes
                // through unchanged.
                dev().Push_Parity_Error(0x31);
                ASSERT_EQ(Read_Byte(), 0x31);
            }
            dev().Clear_Written();
            VEK_Remot_Set_Debug_On();
            Set_Last_Error(-8);  // cleared at the start of every handshake
            for (int a : c.answers) {
                if (a < 0) {
                    dev().Push_Silence();
                } else {
                    dev().Push(static_cast<std::uint8_t>(a));
                }
            }
            const bool completed = c.result == 1;
            const bool reports_parity = parity_pending && completed;
            // With a parity error pending, a completed handshake gives 0 although all three
            // answers came. online_after still holds then, so a 0 does not by itself mean offline.
            EXPECT_EQ(VEK_Remot_Online(), reports_parity ? 0 : c.result);
            EXPECT_EQ(Sent(), c.sent);
            EXPECT_EQ(log.texts, reports_parity ? std::vector<std::string>{"Parity Error"} : c.messages);
            EXPECT_EQ(VEK_Get_Last_Error(), reports_parity ? -5 : c.error);
            EXPECT_EQ(Parity_Error_Pending(), parity_pending && !completed);
            VEK_Remot_Set_Debug_Off();
            Expect_Online(c.online_after);
        }
    }
}

// A refused ENQ ends the handshake without touching the flag that the earlier one set.
// VEK_Remot_Offline does clear it, as the next test shows.
TEST_F(HandshakeTest, FailedHandshakeLeavesAnEarlierOnlineFlag) {
    Online();
    dev().Push(0x15);
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_TRUE(Is_Online());
    VEK_Remot_Close_Comm();
    // Closing does not take the terminal offline: reopened, commands go.
    VEK_Remot_Open_Comm();
    Expect_Online(true);
}

TEST_F(HandshakeTest, ParityErrorFromAnEarlierExchangeIsReportedByTheNextHandshake) {
    Online();
    dev().Push_Parity_Error(0x31);
    Read_Byte();  // say, a byte of an upload
    VEK_Remot_Offline();
    Expect_Online(false);
    VEK_Remot_Set_Debug_On();
    dev().Push({0x06, 0x07, 0x06});
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Parity Error"});
    EXPECT_TRUE(Is_Online());  // commands may still be sent
    EXPECT_FALSE(Parity_Error_Pending());
    EXPECT_EQ(VEK_Get_Last_Error(), -5);
    // The same three answers now give 1, because the call before cleared the parity error as it
    // reported it.
    dev().Push({0x06, 0x07, 0x06});
    EXPECT_EQ(VEK_Remot_Online(), 1);
}

TEST_F(HandshakeTest, OnlineOnAClosedPortSendsNothing) {
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -1);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(HandshakeTest, OnlineAppliesTheWaitTime) {
    VEK_Wait_Time(0);
    Open();
    // Open has already applied the wait time of 0, so other values are put in its place; the zeros
    // checked below can then come only from the handshake.
    dev().timeouts = dev::Timeouts{1, 2, 3};
    dev().Push({0x06, 0x07, 0x06});
    EXPECT_EQ(VEK_Remot_Online(), 1);
    EXPECT_EQ(dev().timeouts.interval, 0u);
    EXPECT_EQ(dev().timeouts.total_multiplier, 0u);
    EXPECT_EQ(dev().timeouts.total_constant, 0u);
}

TEST_F(HandshakeTest, OfflineSendsEscAndOpensAClosedPort) {
    ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, 8, 0, 0), 1);
    EXPECT_EQ(VEK_Remot_Offline(), 1);
    EXPECT_TRUE(Port_Configured());  // opened and left open
    // Being offline already does not hold the byte back: two calls, two ESC.
    EXPECT_EQ(VEK_Remot_Offline(), 1);
    EXPECT_EQ(Sent(), B({0x1B, 0x1B}));
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    Expect_Online(false);
}

// The return value does not tell whether the ESC went out; a caller has to look at
// VEK_Get_Last_Error, here -3.
TEST_F(HandshakeTest, OfflineOnADeviceThatCannotBeOpenedStillReturnsOne) {
    ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, 8, 0, 0), 1);
    dev().fail_open = true;
    EXPECT_EQ(VEK_Remot_Offline(), 1);
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
}

}  // namespace
}  // namespace vek::test
