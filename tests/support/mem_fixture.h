// Test fixture: the library on the in-memory device, in its load-time state.
#pragma once
#include <gtest/gtest.h>
#include "context/context.h"

#include <string>
#include <vector>

#include "device/memory/memory_device.h"
#include "link/link.h"
#include "support/bytes.h"
#include "support/library_reset.h"
#include "link/link_state.h"
#include "link/serial_port.h"
#include "vek/vek.h"

namespace vek::test {

// Collects debug messages; a message also records the error code stored at
// the time it was shown, to check that it comes before the code.
struct MessageLog {
    std::vector<std::string> texts;
    std::vector<int> code_before;
    static void VEK_CALL On_Message(void* ctx, const char* text) {
        auto* self = static_cast<MessageLog*>(ctx);
        self->texts.emplace_back(text);
        self->code_before.push_back(Last_Error());
    }
};

// Everything a case may change besides the library. The fixtures keep no
// other members (checked below), so Fresh() renews all of it.
struct MemCaseState {
    MessageLog log;
};

class MemTest : public ::testing::Test, protected MemCaseState {
protected:
    void SetUp() override { Begin_Case(); }
    void TearDown() override { End_Case(); }

    // Starts the next case of a table as a test of its own would start: the
    // library, the device and the fixture's state as at SetUp.
    void Fresh() {
        TearDown();
        static_cast<MemCaseState&>(*this) = MemCaseState{};
        SetUp();
    }

    mem::MemoryDevice& dev() { return mem::Device(); }
    // Port open on the memory device, time-outs applied.
    void Open(int data_bits = 8) {
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 9600, data_bits, 0, 0), 1);
        VEK_Remot_Open_Comm();
        // Configured, and whatever the open reported stays for the test.
        ASSERT_TRUE(Port_Configured());
    }
    // Port open and the terminal online, with the handshake bytes cleared.
    void Online(int data_bits = 8) {
        Open(data_bits);
        dev().Push({0x06, 0x07, 0x06});
        ASSERT_EQ(VEK_Remot_Online(), 1);
        dev().Clear_Written();
    }
    // Whether the library holds the terminal online, as a host sees it: a
    // command goes out (here answered) when it is, and is refused with -7,
    // nothing sent, when it is not. Check the stored error code before: this
    // takes it. Online, it leaves the command's bytes written.
    void Expect_Online(bool online) {
        (void)VEK_Get_Last_Error();
        const Bytes before = Sent();
        if (online) {
            dev().Push({0x06, 0x06});
            EXPECT_EQ(VEK_Set_Flag("CA"), 1) << "not online";
            EXPECT_EQ(VEK_Get_Last_Error(), 0);
        } else {
            EXPECT_EQ(VEK_Set_Flag("CA"), 0) << "still online";
            EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_NOT_ONLINE);
            EXPECT_EQ(Sent(), before);
        }
    }

    // What the stored port settings give the next open: the device name
    // opened and the line settings applied. Opens the port and closes it.
    void Expect_Next_Open(const std::string& name, std::uint32_t baud, int data_bits, int stop_bits, int parity) {
        const std::size_t applied = dev().applied.size();
        VEK_Remot_Open_Comm();
        EXPECT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
        EXPECT_EQ("mem:" + dev().opened_path, name);
        ASSERT_EQ(dev().applied.size(), applied + 1);
        EXPECT_EQ(dev().applied.back().baud, baud);
        EXPECT_EQ(dev().applied.back().data_bits, data_bits);
        EXPECT_EQ(dev().applied.back().stop_bits, stop_bits);
        EXPECT_EQ(dev().applied.back().parity, parity);
        VEK_Remot_Close_Comm();
    }

    // What the host wrote, queued frame bytes included.
    Bytes Sent() const {
        Flush_Output();
        return mem::Device().Written();
    }

private:
    void Begin_Case() {
        Reset_Test_Library();
        VEK_Set_Message_Handler(&MessageLog::On_Message, &log);
    }
    void End_Case() { Reset_Test_Library(); }
};

namespace fixture_check {
struct MembersOnlyInCaseState : ::testing::Test, MemCaseState {};
}  // namespace fixture_check
static_assert(sizeof(MemTest) == sizeof(fixture_check::MembersOnlyInCaseState),
              "a MemTest member belongs in MemCaseState, so that Fresh() renews it");

}  // namespace vek::test
