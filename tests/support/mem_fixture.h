// Test fixture: the library on the in-memory device, in its load-time state.
#pragma once
#include <gtest/gtest.h>
#include "context/context.h"

#include <string>
#include <vector>

#include "device/memory/memory_device.h"
#include "support/bytes.h"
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
        self->code_before.push_back(Link().last_error);
    }
};

class MemTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_Library();
        mem::Device().Reset();
        mem::Install();
        VEK_Set_Message_Handler(&MessageLog::On_Message, &log);
    }
    void TearDown() override {
        VEK_Set_Message_Handler(nullptr, nullptr);
        VEK_Set_Trace_Handler(nullptr, nullptr);
        Reset_Library();
        mem::Device().Reset();
    }
    mem::MemoryDevice& dev() { return mem::Device(); }
    // Port open on the memory device, time-outs applied.
    void Open() {
        ASSERT_EQ(VEK_Remot_Set_Comm("mem:line", 9600, 8, 0, 0), 1);
        VEK_Remot_Open_Comm();
        ASSERT_TRUE(Link().port_configured);
    }
    // Port open and the terminal online, with the handshake bytes cleared.
    void Online() {
        Open();
        dev().Push({0x06, 0x07, 0x06});
        ASSERT_EQ(VEK_Remot_Online(), 1);
        dev().Clear_Written();
    }
    // What the host wrote, queued frame bytes included.
    Bytes Sent() const {
        Flush_Output();
        return mem::Device().Written();
    }
    MessageLog log;
};

}  // namespace vek::test
