// Calls into the library from inside its own handlers are refused, and host
// threads calling at once are served one after the other.
#include <thread>
#include <vector>

#include <algorithm>

#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

using ReentryTest = UploadTest;

// Every export that acts on the link, called from inside a handler: each
// must give its refusal value and leave no trace on the line or in the code.
struct Calls {
    std::vector<int> results;
    void Run_All() {
        char area[256] = {};
        results.push_back(VEK_Get_Last_Error());
        results.push_back(VEK_Remot_Online());
        results.push_back(VEK_Remot_Offline());
        results.push_back(VEK_Remot_Close_Comm());
        VEK_Remot_Open_Comm();
        results.push_back(VEK_Remot_Set_Comm("mem:other", 1200, 7, 0, 0));
        results.push_back(VEK_Wait_Time(5));
        results.push_back(VEK_Remot_Set_Debug_Off());
        results.push_back(VEK_Get_Data("RX", area));
        results.push_back(VEK_Set_Flag("CA"));
        results.push_back(VEK_Upload("1"));
        results.push_back(VEK_Get_Field(area));
        results.push_back(VEK_Upload_Pause());
        results.push_back(VEK_Upload_Terminate());
        results.push_back(VEK_Upload_File("1", "never-written.csv"));
        VEK_Set_Trace_Handler(nullptr, nullptr);
        VEK_Set_Message_Handler(nullptr, nullptr);
        VEK_Set_Progress_Handler(nullptr, nullptr);
    }
    static void VEK_CALL On_Trace(void* ctx, int, const unsigned char*, std::size_t, std::uint64_t) {
        static_cast<Calls*>(ctx)->Run_All();
    }
    static void VEK_CALL On_Message(void* ctx, const char*) { static_cast<Calls*>(ctx)->Run_All(); }
};

TEST_F(ReentryTest, ExportsCalledFromATraceHandlerAreRefused) {
    Open();
    Calls calls;
    VEK_Set_Trace_Handler(&Calls::On_Trace, &calls);
    dev().Push({0x06, 0x07, 0x06});
    EXPECT_EQ(VEK_Remot_Online(), 1);  // the handshake is not disturbed
    VEK_Set_Trace_Handler(nullptr, nullptr);
    ASSERT_FALSE(calls.results.empty());
    for (int r : calls.results) EXPECT_EQ(r, 0);
    EXPECT_EQ(Sent(), B({0x05, 'U', 'T'}));
    EXPECT_TRUE(Port_Configured());  // the close from inside was refused
    EXPECT_EQ(Wait_Time_Setting(), 1000u);
    // Nor did a settings call from inside change the port.
    VEK_Remot_Close_Comm();
    Expect_Next_Open("mem:line", 9600, 8, 0, 0);
}

TEST_F(ReentryTest, ExportsCalledFromAMessageHandlerAreRefused) {
    Open();
    VEK_Remot_Set_Debug_On();
    Calls calls;
    VEK_Set_Message_Handler(&Calls::On_Message, &calls);
    dev().Push_Silence();
    EXPECT_EQ(VEK_Remot_Online(), 0);
    VEK_Set_Message_Handler(nullptr, nullptr);
    ASSERT_FALSE(calls.results.empty());
    for (int r : calls.results) EXPECT_EQ(r, 0);
    EXPECT_EQ(Sent(), B({0x05, 0x0D}));  // ENQ, then CR after the silence
    EXPECT_EQ(VEK_Get_Last_Error(), -4);   // not taken by the call from inside
}

TEST_F(ReentryTest, ProgressHandlerCannotTakeTheTerminalOffline) {
    Online();
    struct Progress {
        int offline_result = -1;
        static void VEK_CALL On(void* ctx, long, long) { static_cast<Progress*>(ctx)->offline_result = VEK_Remot_Offline(); }
    } progress;
    VEK_Set_Progress_Handler(&Progress::On, &progress);
    // File 1 holds one record of one field.
    Push(Cat({Handshake_Answer(), Status_Answer(Status_Text(One_File(1, 1, 1))), B({'x', 0x06}), Counted("H"),
              Counted("a")}));
    dev().Push_Silence();
    TempFolder folder;
    EXPECT_EQ(VEK_Upload_File("1", (folder.path() / "out.csv").string().c_str()), 1);
    VEK_Set_Progress_Handler(nullptr, nullptr);
    EXPECT_EQ(progress.offline_result, 0);
    // One ESC only: the library's own, at the end.
    const Bytes sent = Sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x1B), 1);
    EXPECT_EQ(sent.back(), 0x1B);
}

// Two threads calling at once: each call runs whole, one after the other.
TEST_F(ReentryTest, ConcurrentCallsAreServedOneAtATime) {
    Open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                VEK_Wait_Time(static_cast<unsigned>(100 + i));
                (void)VEK_Get_Last_Error();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(Port_Configured());
}

}  // namespace
}  // namespace vek::test
