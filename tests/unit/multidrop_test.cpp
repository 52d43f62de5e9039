// RS-485 multi-drop: the start sequence and the selection on the memory
// device: exact bytes, their pacing, the parity of every open, and what each
// outcome leaves behind.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/mem_fixture.h"

namespace vek::test {
namespace {

constexpr std::uint8_t SYN = 0x16, ENQ = 0x05, ACK = 0x06, NAK = 0x15, CR = 0x0D;

// One host write as the device saw it.
struct Write {
    Bytes bytes;
    std::uint32_t delay_before = 0;  // the delay logged just before it; 0: none
    std::uint8_t parity = 0;         // line parity at the time
};

enum class PortAfter { Closed, Held, Open };

class MultiDropTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        ASSERT_EQ(VEK_Rs485_Set_Comm("mem:line", 9600, 8, 0, 0), 1);
    }

    std::vector<Write> Writes() const {
        std::vector<Write> out;
        std::uint32_t delay = 0;
        for (const auto& e : mem::Device().Events()) {
            if (e.kind == mem::EventKind::Delay) {
                delay = e.ms;
            } else if (e.kind == mem::EventKind::Write) {
                out.push_back(Write{e.bytes, delay, e.parity});
                delay = 0;
            } else {
                delay = 0;
            }
        }
        return out;
    }

    // Every byte of `frame` went out alone, at least 25 ms after whatever
    // came before it, at the given parity.
    void Expect_Paced(const std::vector<Write>& writes, std::size_t from, const Bytes& frame, std::uint8_t parity) {
        ASSERT_GE(writes.size(), from + frame.size());
        for (std::size_t i = 0; i < frame.size(); ++i) {
            const Write& w = writes[from + i];
            EXPECT_EQ(w.bytes, B({frame[i]})) << "byte " << i;
            EXPECT_GE(w.delay_before, 25u) << "byte " << i;
            EXPECT_EQ(w.parity, parity) << "byte " << i;
        }
    }

    std::vector<int> Applied_Parities() const {
        std::vector<int> out;
        for (const auto& s : mem::Device().applied) out.push_back(s.parity);
        return out;
    }

    PortAfter Port_State() const {
        if (Port_Configured()) return PortAfter::Open;
        return Port_Held() ? PortAfter::Held : PortAfter::Closed;
    }
};

TEST_F(MultiDropTest, SetCommStoresWithoutOpeningAnything) {
    dev().fail_open = true;  // a missing device shows only at the next open
    EXPECT_EQ(VEK_Rs485_Set_Comm("mem:other", 19200, 7, 2, 1), 1);
    EXPECT_EQ(dev().open_count, 0);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);

    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    // Stored all the same: the next open uses them.
    dev().fail_open = false;
    Expect_Next_Open("mem:other", 19200, 7, 2, 1);
}

TEST_F(MultiDropTest, SetCommRefusesNamesThatDoNotFitAndKeepsTheSettings) {
    const std::string longest = "mem:" + std::string(251, 'x');
    EXPECT_EQ(VEK_Rs485_Set_Comm(longest.c_str(), 4800, 8, 0, 2), 1);

    // A name too long, a code that does not fit its 8 bits (kept as 7 it
    // would be another setting), NULL (no code, as for every export).
    const std::string too_long = longest + "y";
    struct Case {
        const char* name;
        int bits;
        int code;
    };
    for (const Case& c : {Case{too_long.c_str(), 7, -8}, Case{"mem:other", 0x107, -8}, Case{nullptr, 7, 0}}) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(VEK_Rs485_Set_Comm(c.name, 19200, c.bits, 2, 1), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), c.code);
        EXPECT_EQ(Data_Bits_Setting(), 8);
        EXPECT_EQ(Parity_Setting(), 2);
    }
    EXPECT_EQ(dev().open_count, 0);
    // None of the refused calls changed what the next open uses.
    Expect_Next_Open(longest, 4800, 8, 0, 2);
}

TEST_F(MultiDropTest, StartSequenceIsPacedAtSpaceParityOnAPortOpenedForIt) {
    Set_Last_Error(-6);  // cleared before the port is opened
    EXPECT_EQ(VEK_Rs485_MDropStart(), 1);
    EXPECT_EQ(Sent(), B({SYN, 'M', 'D'}));
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 3u);
    Expect_Paced(writes, 0, B({SYN, 'M', 'D'}), 4);
    EXPECT_EQ(Applied_Parities(), std::vector<int>{4});
    EXPECT_EQ(Parity_Setting(), 4);
    EXPECT_EQ(Port_State(), PortAfter::Closed);
    EXPECT_FALSE(dev().is_open);
    // 'D' keeps the line for one gap before the close puts the settings back.
    ASSERT_FALSE(dev().Events().empty());
    EXPECT_EQ(dev().Events().back().kind, mem::EventKind::Delay);
    EXPECT_GE(dev().Events().back().ms, 25u);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
}

TEST_F(MultiDropTest, StartSequenceClosesAPortHeldBeforeAndReopensIt) {
    ASSERT_EQ(VEK_Rs485_Set_Comm("mem:line", 9600, 8, 0, 2), 1);
    VEK_Remot_Open_Comm();
    ASSERT_EQ(Port_State(), PortAfter::Open);
    EXPECT_EQ(VEK_Rs485_MDropStart(), 1);
    EXPECT_EQ(dev().open_count, 2);
    EXPECT_EQ(Applied_Parities(), (std::vector<int>{2, 4}));
    EXPECT_EQ(Port_State(), PortAfter::Closed);
}

// The start sequence reads nothing: a port whose read time-outs cannot be
// read or set still sends it, with no code and no message.
TEST_F(MultiDropTest, StartSequenceNeedsNoReadTimeouts) {
    struct Case {
        const char* name;
        bool mem::MemoryDevice::*fault;
    };
    const Case cases[] = {
        {"capabilities unreadable", &mem::MemoryDevice::fail_properties},
        {"no interval time-outs", &mem::MemoryDevice::no_interval_timeouts},
        {"time-outs unreadable", &mem::MemoryDevice::fail_read_timeouts},
        {"time-outs refused", &mem::MemoryDevice::fail_apply_timeouts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        VEK_Remot_Set_Debug_On();
        ASSERT_EQ(VEK_Rs485_Set_Comm("mem:line", 9600, 8, 0, 0), 1);
        dev().*c.fault = true;
        EXPECT_EQ(VEK_Rs485_MDropStart(), 1);
        EXPECT_EQ(Sent(), B({SYN, 'M', 'D'}));
        Expect_Paced(Writes(), 0, B({SYN, 'M', 'D'}), 4);
        EXPECT_EQ(VEK_Get_Last_Error(), 0);
        EXPECT_TRUE(log.texts.empty());
        EXPECT_EQ(Port_State(), PortAfter::Closed);
    }
}

TEST_F(MultiDropTest, StartSequenceFailures) {
    // The open fails: -8, nothing sent, space parity kept for the next try.
    dev().fail_open = true;
    EXPECT_EQ(VEK_Rs485_MDropStart(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Parity_Setting(), 4);

    // Settings refused: the device stays held, as the failed open left it.
    dev().fail_open = false;
    dev().fail_apply_settings = true;
    EXPECT_EQ(VEK_Rs485_MDropStart(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_EQ(Port_State(), PortAfter::Held);

    // A raw network port would send the sequence without its parity: refused
    // before a byte goes out, the port closed again.
    dev().fail_apply_settings = false;
    VEK_Remot_Close_Comm();
    dev().carries_parity = false;
    EXPECT_EQ(VEK_Rs485_MDropStart(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(Port_State(), PortAfter::Closed);
    dev().carries_parity = true;

    // A write fails: 0 with no code, the rest of the sequence not sent.
    dev().fail_write_index = 1;
    EXPECT_EQ(VEK_Rs485_MDropStart(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), 0);
    EXPECT_EQ(Sent(), B({SYN}));
    EXPECT_EQ(Port_State(), PortAfter::Closed);
}

// Every way a selection can end, with what it leaves behind.
struct SelectCase {
    const char* name;
    std::function<void(mem::MemoryDevice&)> setup;
    int result;
    int error;
    const char* message;  // debug message shown last, or nullptr for none
    Bytes sent;           // after the frame
    int parity_after;
    PortAfter port;
    bool frame_sent = true;
};

TEST_F(MultiDropTest, SelectionOutcomes) {
    const SelectCase cases[] = {
        {"ack", [](auto& d) { d.Push(ACK); }, 1, 0, nullptr, {}, 3, PortAfter::Closed},
        {"other byte", [](auto& d) { d.Push(NAK); }, 0, 0, nullptr, {}, 3, PortAfter::Closed},
        {"zero byte", [](auto& d) { d.Push(0x00); }, 0, 0, nullptr, {}, 3, PortAfter::Closed},
        {"silence", [](auto& d) { d.Push_Silence(); }, 0, -4, "Read Time Out", B({CR}), 4, PortAfter::Closed},
        {"silence, and the CR cannot be written", [](auto& d) {
             d.Push_Silence();
             d.fail_write_index = 4;
         },
         0, -3, "Error Send Char.", {}, 4, PortAfter::Closed},
        {"parity error on ack", [](auto& d) { d.Push_Parity_Error(ACK); }, 0, -5, "Parity Error", {}, 4,
         PortAfter::Closed},
        {"parity error left from before", [](auto& d) {
             d.Push(ACK);
             Link().parity_error = true;
         },
         0, -5, "Parity Error", {}, 4, PortAfter::Closed},
        {"silence before a pending parity error", [](auto& d) {
             d.Push_Silence();
             Link().parity_error = true;
         },
         0, -4, "Read Time Out", B({CR}), 4, PortAfter::Closed},
        {"lost frame byte, the answer decides", [](auto& d) {
             d.fail_write_index = 1;
             d.Push(ACK);
         },
         1, 0, nullptr, {}, 3, PortAfter::Closed, false},
        {"open fails", [](auto& d) { d.fail_open = true; }, 0, -8, "Error opening COM port", {}, 4,
         PortAfter::Closed, false},
        {"settings refused", [](auto& d) { d.fail_read_settings = true; }, 0, -8, "Error Get Comm. State", {}, 4,
         PortAfter::Held, false},
        {"a raw network port carries no parity", [](auto& d) { d.carries_parity = false; }, 0, -8,
         "Port cannot carry parity (multi-drop needs a serial or rfc2217:// port)", {}, 4, PortAfter::Closed, false},
        {"no read time-outs", [](auto& d) { d.no_interval_timeouts = true; }, 0, -2, "Not Support Timeouts", {}, 4,
         PortAfter::Open, false},
        {"time-outs refused", [](auto& d) { d.fail_apply_timeouts = true; }, 0, -2, "Error Set Comm. Timeouts", {}, 4,
         PortAfter::Open, false},
    };
    const Bytes frame = B({SYN, ENQ, '0', '7'});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        VEK_Remot_Set_Debug_On();
        ASSERT_EQ(VEK_Rs485_Set_Comm("mem:line", 9600, 8, 0, 0), 1);
        ASSERT_EQ(VEK_Wait_Time(321), 1);
        Set_Last_Error(-6);  // cleared before the port is opened
        c.setup(dev());

        EXPECT_EQ(VEK_Rs485_CheckID(const_cast<char*>("07")), c.result);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        if (c.message == nullptr) {
            EXPECT_TRUE(log.texts.empty());
        } else {
            ASSERT_FALSE(log.texts.empty());
            EXPECT_EQ(log.texts.back(), c.message);
        }
        EXPECT_EQ(Parity_Setting(), c.parity_after);
        EXPECT_EQ(Port_State(), c.port);
        EXPECT_EQ(Wait_Time_Setting(), 321u);
        if (c.error == -5) {
            EXPECT_FALSE(Parity_Error_Pending());  // reported once
        }

        if (c.frame_sent) {
            EXPECT_EQ(Sent(), Cat({frame, c.sent}));
            Expect_Paced(Writes(), 0, frame, 3);
            EXPECT_EQ(Applied_Parities(), std::vector<int>{3});
            // The answer was awaited under the 1500 ms window.
            EXPECT_EQ(dev().timeouts.interval, 1500u);
            EXPECT_EQ(dev().timeouts.total_multiplier, 10u);
            EXPECT_EQ(dev().timeouts.total_constant, 1490u);
            if (c.sent == B({CR})) {  // the CR keeps the line for one gap before the close
                const auto& ev = dev().Events();
                ASSERT_GE(ev.size(), 2u);
                EXPECT_EQ(ev[ev.size() - 2].bytes, B({CR}));
                EXPECT_EQ(ev.back().kind, mem::EventKind::Delay);
                EXPECT_GE(ev.back().ms, 25u);
            }
        } else if (c.result == 0) {
            EXPECT_TRUE(Sent().empty());
        }
    }
}

TEST_F(MultiDropTest, IdentifierIsSentByItsFirstEightCharactersAndNeverWritten) {
    struct IdCase {
        std::string id;
        std::string sent;
    };
    const IdCase cases[] = {
        {"", ""},
        {"A", "A"},
        {"12345678", "12345678"},
        {"123456789", "12345678"},
        {"ABCDEFGHIJK", "ABCDEFGH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("id '" + c.id + "'");
        dev().Clear_Written();
        dev().Push(ACK);
        std::vector<char> text(c.id.begin(), c.id.end());
        text.push_back('\0');
        const std::vector<char> before = text;
        EXPECT_EQ(VEK_Rs485_CheckID(text.data()), 1);
        EXPECT_EQ(Sent(), Cat({B({SYN, ENQ}), B(c.sent)}));
        EXPECT_EQ(text, before);
    }

    // A read-only text: any write into it would crash here.
    dev().Clear_Written();
    dev().Push(ACK);
    EXPECT_EQ(VEK_Rs485_CheckID(const_cast<char*>("ABCDEFGHIJK")), 1);
    EXPECT_EQ(Sent(), Cat({B({SYN, ENQ}), B("ABCDEFGH")}));

    EXPECT_EQ(VEK_Rs485_CheckID(nullptr), 0);
}

TEST_F(MultiDropTest, SelectionLeavesMarkParityForTheWholeConversation) {
    VEK_Remot_Open_Comm();  // a port held from before is closed first
    ASSERT_EQ(Port_State(), PortAfter::Open);
    Set_Online(true);  // neither call touches the online flag
    EXPECT_EQ(VEK_Rs485_MDropStart(), 1);
    dev().Push(ACK);
    EXPECT_EQ(VEK_Rs485_CheckID(const_cast<char*>("07")), 1);
    EXPECT_EQ(Port_State(), PortAfter::Closed);
    EXPECT_TRUE(Is_Online());

    VEK_Remot_Open_Comm();
    dev().Push({ACK, 0x07, ACK});
    EXPECT_EQ(VEK_Remot_Online(), 1);
    EXPECT_EQ(Applied_Parities(), (std::vector<int>{0, 4, 3, 3}));
    EXPECT_EQ(dev().open_count, 4);

    const auto writes = Writes();
    ASSERT_EQ(writes.size(), 3u + 4u + 3u);  // start, selection, the handshake's three steps
    Expect_Paced(writes, 0, B({SYN, 'M', 'D'}), 4);
    Expect_Paced(writes, 3, B({SYN, ENQ, '0', '7'}), 3);
    for (std::size_t i = 7; i < writes.size(); ++i) EXPECT_EQ(writes[i].parity, 3) << i;
}

}  // namespace
}  // namespace vek::test
