// Link state, error codes, diagnostics and the serial port on the memory device.
#include <array>
#include <cstring>
#include "context/context.h"
#include <functional>

#include "support/mem_fixture.h"

namespace vek::test {
namespace {

using LinkTest = MemTest;


TEST_F(LinkTest, LastErrorIsStickyUntilFetched) {
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(VEK_Remot_Online(), 0);  // port closed: -1
    dev().fail_open = true;
    EXPECT_EQ(VEK_Remot_Set_Comm("mem:x", 9600, 8, 0, 0), 0);  // -8 overwrites -1
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);

    // Success never clears the code.
    EXPECT_EQ(VEK_Remot_Online(), 0);
    dev().fail_open = false;
    EXPECT_EQ(VEK_Remot_Set_Comm("mem:x", 9600, 8, 0, 0), 1);
    EXPECT_EQ(VEK_Get_Last_Error(), -1);
}

TEST_F(LinkTest, DebugMessagesOnlyWhileSwitchIsOneAndBeforeTheCode) {
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_TRUE(log.texts.empty());
    EXPECT_EQ(VEK_Remot_Set_Debug_On(), 1);
    EXPECT_EQ(VEK_Remot_Set_Debug_On(), 1);
    Set_Last_Error(-6);
    EXPECT_EQ(VEK_Remot_Online(), 0);
    ASSERT_EQ(log.texts, std::vector<std::string>{"Error Comm. Not Open"});
    EXPECT_EQ(log.code_before[0], 0);  // the handshake cleared -6, then the message, then -1
    EXPECT_EQ(VEK_Get_Last_Error(), -1);
    EXPECT_EQ(VEK_Remot_Set_Debug_Off(), 1);
    EXPECT_EQ(VEK_Remot_Set_Debug_Off(), 1);
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(log.texts.size(), 1u);
}

// Every code the library records, and a few it never does. A code with
// several failure messages reads as the one that names its situation best
// (-2: the time-outs cannot be set; -8: the port cannot be opened); -9
// shows no message when it is recorded, so its text is the library's own.
TEST_F(LinkTest, ErrorMessagesAndVersion) {
    const std::pair<int, const char*> cases[] = {
        {0, "No error"},
        {-1, "Error Comm. Not Open"},
        {-2, "Error Set Comm. Timeouts"},
        {-3, "Error Send Char."},
        {-4, "Read Time Out"},
        {-5, "Parity Error"},
        {-6, "Remote Error"},
        {-7, "Error Not Remote Online"},
        {-8, "Error opening COM port"},
        {-9, "Checksum Error"},
        {-10, "Upload Set Error"},
        {-11, "Error Open File."},
        {-20, "Open file Error"},
        {-12, "Unknown error"},
        {-19, "Unknown error"},
        {-21, "Unknown error"},
        {1, "Unknown error"},
        {5, "Unknown error"},
    };
    for (const auto& [code, text] : cases) EXPECT_STREQ(VEK_Error_Message(code), text) << code;
    EXPECT_STRNE(VEK_Version(), "");
}

TEST_F(LinkTest, SetCommStoresSettingsAndTestsThePort) {
    EXPECT_EQ(VEK_Remot_Set_Comm("mem:a", 19200, 7, 2, 2), 1);
    EXPECT_EQ(dev().open_count, 1);
    EXPECT_FALSE(dev().is_open);  // test open closed again
    EXPECT_FALSE(Port_Held());
    EXPECT_EQ(dev().opened_path, "a");  // the test open used the name

    // A code that does not fit its 8 bits is refused, never cut to a
    // different setting: nothing stored, no device touched.
    VEK_Remot_Set_Debug_On();
    for (const auto& [bits, stop, parity] : {std::array{0x108, 0, 0}, std::array{8, 258, 0}, std::array{8, 0, 0x203},
                                             std::array{-1, 0, 0}, std::array{8, -1, 0}, std::array{8, 0, -2147483647 - 1}}) {
        SCOPED_TRACE(testing::Message() << bits << " " << stop << " " << parity);
        log = MessageLog{};
        EXPECT_EQ(VEK_Remot_Set_Comm("mem:z", 9600, bits, stop, parity), 0);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Error Set Comm. State"});
        EXPECT_EQ(VEK_Get_Last_Error(), -8);
        EXPECT_EQ(dev().open_count, 1);
    }
    VEK_Remot_Set_Debug_Off();
    log = MessageLog{};
    // What the first call stored is what the next open uses; none of the
    // refused ones changed it.
    Expect_Next_Open("mem:a", 19200, 7, 2, 2);

    // A missing device: 0 and -8, but the settings are stored for the next open.
    dev().fail_open = true;
    VEK_Remot_Set_Debug_On();
    EXPECT_EQ(VEK_Remot_Set_Comm("mem:b", 4800, 8, 0, 1), 0);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error opening COM port"});
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_FALSE(Port_Held());
    dev().fail_open = false;
    Expect_Next_Open("mem:b", 4800, 8, 0, 1);
}

TEST_F(LinkTest, SetCommRefusesNamesTooLongToKeep) {
    ASSERT_EQ(VEK_Remot_Set_Comm("mem:ok", 9600, 8, 0, 0), 1);
    const std::string kept = "mem:" + std::string(251, 'x');  // 255 characters
    EXPECT_EQ(VEK_Remot_Set_Comm(kept.c_str(), 9600, 8, 0, 0), 1);
    EXPECT_EQ("mem:" + dev().opened_path, kept);
    const std::string too_long = kept + "y";
    EXPECT_EQ(VEK_Remot_Set_Comm(too_long.c_str(), 1200, 7, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    // NULL, as for every export: 0 and no code.
    EXPECT_EQ(VEK_Remot_Set_Comm(nullptr, 1200, 7, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    Expect_Next_Open(kept, 9600, 8, 0, 0);
}

// A port opened without a wait time of its own reads under one second.
TEST_F(LinkTest, OpenWithoutAWaitTimeReadsUnderOneSecond) {
    Open();
    EXPECT_EQ(dev().timeouts.interval, 1000u);
    EXPECT_EQ(dev().timeouts.total_multiplier, 10u);
    EXPECT_EQ(dev().timeouts.total_constant, 990u);
}

TEST_F(LinkTest, OpenAppliesLineSettingsOnce) {
    ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 38400, 7, 1, 4), 1);
    dev().settings.parity_check = false;
    dev().settings.dtr = false;
    VEK_Remot_Open_Comm();
    EXPECT_TRUE(Port_Configured());
    EXPECT_EQ(dev().settings.baud, 38400u);
    EXPECT_EQ(dev().settings.data_bits, 7);
    EXPECT_EQ(dev().settings.stop_bits, 1);
    EXPECT_EQ(dev().settings.parity, 4);
    EXPECT_TRUE(dev().settings.parity_check);
    EXPECT_TRUE(dev().dtr);
    EXPECT_TRUE(dev().rts);
    ASSERT_FALSE(dev().Events().empty());
    EXPECT_EQ(dev().Events().back().kind, mem::EventKind::Delay);
    EXPECT_EQ(dev().Events().back().ms, 100u);

    const int opens = dev().open_count;
    VEK_Remot_Open_Comm();  // already open: nothing
    EXPECT_EQ(dev().open_count, opens);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);

    EXPECT_EQ(VEK_Remot_Close_Comm(), 0);
    EXPECT_FALSE(dev().is_open);
    EXPECT_FALSE(Port_Configured());
    EXPECT_EQ(VEK_Remot_Close_Comm(), 0);  // closed: nothing changes
}

TEST_F(LinkTest, OpenThatFailsOnSettingsLeavesThePortHeld) {
    struct Case {
        bool get, set;
        const char* message;
    };
    for (const Case c : {Case{true, false, "Error Get Comm. State"}, Case{false, true, "Error Set Comm. State"}}) {
        SCOPED_TRACE(c.message);
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:a", 9600, 8, 0, 0), 1);
        dev().fail_read_settings = c.get;
        dev().fail_apply_settings = c.set;
        VEK_Remot_Set_Debug_On();
        log.texts.clear();
        VEK_Remot_Open_Comm();
        EXPECT_EQ(log.texts, std::vector<std::string>{c.message});
        EXPECT_EQ(VEK_Get_Last_Error(), -8);
        EXPECT_TRUE(dev().is_open);
        EXPECT_TRUE(Port_Held());
        EXPECT_FALSE(Port_Configured());

        VEK_Remot_Open_Comm();  // held: does nothing, records nothing
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        EXPECT_EQ(VEK_Remot_Online(), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), -1);
        EXPECT_TRUE(dev().Written().empty());
        // Offline opens nothing new on a held port: ESC goes to the held device.
        const int opens = dev().open_count;
        EXPECT_EQ(VEK_Remot_Offline(), 1);
        EXPECT_EQ(dev().Written(), B({0x1B}));
        EXPECT_EQ(dev().open_count, opens);
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        EXPECT_FALSE(Port_Configured());
        dev().Clear_Written();

        VEK_Remot_Close_Comm();
        EXPECT_FALSE(dev().is_open);
        dev().fail_read_settings = dev().fail_apply_settings = false;
    }
}

TEST_F(LinkTest, SetCommWhilePortIsHeldKeepsTheHeldPort) {
    Online();
    EXPECT_EQ(VEK_Remot_Set_Comm("mem:a", 1200, 8, 0, 0), 0);  // exclusive: the test open fails
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_EQ(Link().settings.baud_rate, 1200u);  // stored anyway
    EXPECT_TRUE(dev().is_open);
    EXPECT_TRUE(Port_Configured());
    VEK_Remot_Offline();
    EXPECT_EQ(Sent(), B({0x1B}));
}

TEST_F(LinkTest, ReadTimeoutRule) {
    Open();
    struct Case {
        std::uint32_t t, interval, mult, constant;
    };
    const Case cases[] = {{0, 0, 0, 0},          {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, {1, 1, 10, 0},
                          {5, 5, 10, 0},         {9, 9, 10, 0},                    {10, 10, 10, 0},
                          {1000, 1000, 10, 990}, {60000, 60000, 10, 59990}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        ASSERT_EQ(Set_Read_Timeouts(c.t), 1);
        EXPECT_EQ(dev().timeouts.interval, c.interval);
        EXPECT_EQ(dev().timeouts.total_multiplier, c.mult);
        EXPECT_EQ(dev().timeouts.total_constant, c.constant);
    }
}

TEST_F(LinkTest, ReadTimeoutFailures) {
    struct Case {
        bool mem::MemoryDevice::*knob;
        const char* message;
    };
    const Case cases[] = {{&mem::MemoryDevice::fail_properties, "Error Get Comm. Properties"},
                          {&mem::MemoryDevice::no_interval_timeouts, "Not Support Timeouts"},
                          {&mem::MemoryDevice::fail_read_timeouts, "Error Get Comm. Timeouts"},
                          {&mem::MemoryDevice::fail_apply_timeouts, "Error Set Comm. Timeouts"}};
    Open();
    VEK_Remot_Set_Debug_On();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        dev().timeouts = dev::Timeouts{7, 7, 7};
        dev().*c.knob = true;
        log.texts.clear();
        EXPECT_EQ(VEK_Remot_Online(), 0);
        EXPECT_EQ(log.texts, std::vector<std::string>{c.message});
        EXPECT_EQ(VEK_Get_Last_Error(), -2);
        EXPECT_EQ(dev().timeouts.interval, 7u);  // previous time-outs stay
        EXPECT_TRUE(dev().Written().empty());
        dev().*c.knob = false;
    }
}

TEST_F(LinkTest, WaitTimeIsStoredAndAppliedOnAnOpenPort) {
    EXPECT_EQ(VEK_Wait_Time(500), 1);
    EXPECT_EQ(Wait_Time_Setting(), 500u);
    Open();
    EXPECT_EQ(VEK_Wait_Time(200), 1);
    EXPECT_EQ(dev().timeouts.total_constant, 190u);
    // Stored too, so the documented order open, wait time, online keeps it.
    dev().Push({0x06, 0x07, 0x06});
    EXPECT_EQ(VEK_Remot_Online(), 1);
    EXPECT_EQ(dev().timeouts.total_constant, 190u);
    dev().fail_apply_timeouts = true;
    EXPECT_EQ(VEK_Wait_Time(300), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -2);
}

TEST_F(LinkTest, ReadByteTellsZeroFromSilence) {
    Open();
    dev().Push(0x00);
    EXPECT_EQ(Read_Byte(), 0);
    EXPECT_FALSE(Timed_Out());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(Read_Byte(), 0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
    dev().Push(0x41);
    EXPECT_EQ(Read_Byte(), 0x41);
    EXPECT_FALSE(Timed_Out());  // cleared by every read
    dev().fail_read = true;
    dev().Push(0x41);
    EXPECT_EQ(Read_Byte(), 0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
}

TEST_F(LinkTest, ReadOnAClosedPortIsSilence) {
    EXPECT_EQ(Read_Byte(), 0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_EQ(VEK_Get_Last_Error(), -4);
}

TEST_F(LinkTest, ReadBytesPartialReadKeepsOldContent) {
    Open();
    std::uint8_t area[13];
    std::memset(area, 0xEE, sizeof area);
    dev().Push({1, 2, 3, 4});
    std::size_t got = 99;
    EXPECT_EQ(Read_Bytes(area + 1, 10, &got), 1);
    EXPECT_EQ(got, 4u);
    EXPECT_FALSE(Timed_Out());
    EXPECT_EQ(Bytes(area, area + 13), B({0xEE, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0, 0xEE}));
    EXPECT_EQ(Read_Bytes(area + 1, 10), 0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_EQ(area[11], 0);
}

TEST_F(LinkTest, ParityErrorSetsTheFlagAndTheByteStillArrives) {
    Open();
    dev().Push_Parity_Error(0x55);
    EXPECT_EQ(Read_Byte(), 0x55);
    EXPECT_TRUE(Parity_Error_Pending());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

// A break looks like a parity error in the line's marking (RS-485 lines see
// one whenever a transceiver turns around). Where the port counts errors
// apart, only a parity error fails the next handshake; where it does not,
// every mark still counts, so no parity error is ever lost.
TEST_F(LinkTest, BreakOnTheLineCountsAsParityErrorOnlyWithoutCounters) {
    struct Case {
        const char* name;
        bool counters;
        bool parity_byte;
        int online, code;
    };
    const Case cases[] = {
        {"break, port with counters", true, false, 1, 0},
        {"break, port without counters", false, false, 0, -5},
        {"break and parity error, port with counters", true, true, 0, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        dev().has_counters = c.counters;
        Online();
        dev().Push_Break();
        EXPECT_EQ(Read_Byte(), 0x00);  // the break arrives as a zero byte
        if (c.parity_byte) {
            dev().Push_Parity_Error(0x31);
            EXPECT_EQ(Read_Byte(), 0x31);
        }
        dev().Push({0x06, 0x07, 0x06});
        EXPECT_EQ(VEK_Remot_Online(), c.online);
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
    }
}

TEST_F(LinkTest, OpenFlushesInputAndRaisesBothControlLines) {
    Open();  // the test open of Set_Comm, then the open itself
    EXPECT_EQ(dev().open_count, 2);
    EXPECT_EQ(dev().input_flushes, 2);
    EXPECT_TRUE(dev().dtr);
    EXPECT_TRUE(dev().rts);
    EXPECT_STREQ(VEK_System_Error_Message(), "");  // nothing of the system's failed
}

TEST_F(LinkTest, WriteFailuresRecordOnlyForSingleBytes) {
    Open();
    VEK_Remot_Set_Debug_On();
    dev().fail_write_index = 0;
    Send_Byte(0x41);
    Flush_Output();
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Send Char."});
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
    dev().fail_write_index = 1;
    const std::uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(Write_Bytes(bytes, 3), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(log.texts.size(), 1u);
}

// A byte goes to the port held when it was sent: sent on a closed port it
// fails with -3 (and its message) and never reaches a port opened later;
// sent on an open port it is written before that port closes.
TEST_F(LinkTest, SingleBytesGoToThePortHeldWhenTheyWereSent) {
    struct Case {
        const char* name;
        bool open_first;
        std::function<void()> then;
        Bytes written;
        int error;
    };
    const auto open = [] {
        ASSERT_EQ(Set_Comm("mem:line", 9600, 8, 0, 0), 1);
        Open_Comm();
    };
    const Case cases[] = {
        {"closed, then opened", false, open, Bytes{}, -3},
        {"closed, then closed", false, [] { Close_Comm(); }, Bytes{}, -3},
        {"open, then closed", true, [] { Close_Comm(); }, B({0x41}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        log = MessageLog{};
        if (c.open_first) Open();
        VEK_Remot_Set_Debug_On();
        Send_Byte(0x41);
        c.then();
        Flush_Output();
        EXPECT_EQ(dev().Written(), c.written);
        EXPECT_EQ(log.texts, c.error == 0 ? std::vector<std::string>{} : std::vector<std::string>{"Error Send Char."});
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
    }
}

// The load-time state has nothing waiting to be written: a byte left queued
// by one test never reaches (or fails on) the next one's port.
TEST_F(LinkTest, ResetLeavesNothingQueued) {
    Open();
    Send_Byte(0x41);
    Reset_Test_Library();
    Open();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

TEST_F(LinkTest, PacedWriteWaitsBeforeEveryByte) {
    Open();
    dev().Clear_Written();
    const std::size_t before = dev().Events().size();
    const std::uint8_t bytes[] = {0x16, 0x16, 0x41};
    EXPECT_EQ(Write_Paced(bytes, 3), 1);
    const auto& ev = dev().Events();
    ASSERT_EQ(ev.size() - before, 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ev[before + 2 * i].kind, mem::EventKind::Delay);
        EXPECT_EQ(ev[before + 2 * i].ms, 25u);
        EXPECT_EQ(ev[before + 2 * i + 1].kind, mem::EventKind::Write);
        EXPECT_EQ(ev[before + 2 * i + 1].bytes, B({bytes[i]}));
    }
    dev().fail_write_index = 4;  // the second byte of the next paced write
    EXPECT_EQ(Write_Paced(bytes, 3), 0);
    EXPECT_EQ(Sent(), B({0x16, 0x16, 0x41, 0x16}));
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

TEST_F(LinkTest, DrainInputDropsStrayBytesAndRecordsNothing) {
    Open();
    ASSERT_EQ(Set_Read_Timeouts(0), 1);
    Set_Last_Error(-9);
    dev().Push({0x06, 0x41});
    Drain_Input(100);
    EXPECT_EQ(dev().Pending(), 0u);
    EXPECT_EQ(Last_Error(), -9);
    EXPECT_FALSE(Timed_Out());
    EXPECT_EQ(dev().timeouts.total_constant, 0u);  // restored
    EXPECT_EQ(dev().timeouts.interval, 0u);
    Drain_Input(100);  // nothing there: still nothing recorded
    EXPECT_EQ(Last_Error(), -9);
}

struct TraceLog {
    std::vector<std::pair<int, Bytes>> entries;
    static void VEK_CALL On_Trace(void* ctx, int dir, const unsigned char* b, size_t n, uint64_t) {
        static_cast<TraceLog*>(ctx)->entries.emplace_back(dir, Bytes(b, b + n));
    }
};

TEST_F(LinkTest, TraceSeesEveryByteBothWays) {
    TraceLog trace;
    VEK_Set_Trace_Handler(&TraceLog::On_Trace, &trace);
    Open();
    dev().Push({0x06, 0x07, 0x41});
    ASSERT_EQ(VEK_Remot_Online(), 1);
    const std::vector<std::pair<int, Bytes>> expected = {
        {VEK_TRACE_OUT, B({0x05})}, {VEK_TRACE_IN, B({0x06})}, {VEK_TRACE_OUT, B({'U'})},
        {VEK_TRACE_IN, B({0x07})},  {VEK_TRACE_OUT, B({'T'})}, {VEK_TRACE_IN, B({0x41})}};
    EXPECT_EQ(trace.entries, expected);
}

}  // namespace
}  // namespace vek::test
