// Several host threads calling the library at once against the simulated
// terminal on a pseudo-terminal. Calls are served one at a time, so every
// call that succeeds gives exactly what a lone caller would get, and no
// state is touched by two threads at once (built with -fsanitize=thread in
// CI, where a race fails the run). A sequence of calls is not atomic: a
// thread's command can find the terminal offline after another thread's
// upload, and then fails cleanly with -7.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "support/library_reset.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

constexpr int kRounds = 6;  // per thread; fixed, so a run takes seconds even under the sanitizer

TEST(ConcurrentCalls, ThreadsCallingAtOnceEachGetWholeCalls) {
    Reset_Test_Library();
    TempFolder folder;
    folder.Write("UPLOAD.SET", "',' CRLF Yes\n");
    sim::TerminalState state = sim::Sample_State(4, 3);
    state.date = "23-12-26";
    SimTerminal terminal(SimSetup{state});
    terminal.Open_Port(300);

    std::string expected = "DATA0\r\n";
    for (int r = 1; r <= 4; ++r) {
        for (int f = 1; f <= 3; ++f) expected += 'R' + std::to_string(r) + 'F' + std::to_string(f) + (f < 3 ? "," : "\r\n");
    }

    std::atomic<int> uploads_ok{0}, uploads_wrong{0}, reads_ok{0}, reads_wrong{0}, reads_offline{0};
    std::atomic<long> traced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const std::string out = "out" + std::to_string(t) + ".csv";
            for (int i = 0; i < kRounds; ++i) {
                if (VEK_Upload_File("0", out.c_str()) == 1) {
                    // Only this thread writes its file; read it before the next round.
                    (folder.Read(out) == expected ? uploads_ok : uploads_wrong)++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 3 * kRounds; ++i) {
            if (VEK_Remot_Online() != 1) continue;
            char date[256] = {};
            if (VEK_Get_Data("RD", date) == 1) {
                (std::string(date) == "23-12-26" ? reads_ok : reads_wrong)++;
            } else if (VEK_Get_Last_Error() == -7) {
                reads_offline++;  // another thread's upload took the terminal offline in between
            }
        }
    });
    threads.emplace_back([&] {
        struct Count {
            static void VEK_CALL On(void* ctx, int, const unsigned char*, std::size_t n, std::uint64_t) {
                *static_cast<std::atomic<long>*>(ctx) += static_cast<long>(n);
            }
        };
        for (int i = 0; i < 20 * kRounds; ++i) {
            VEK_Set_Trace_Handler(i % 2 == 0 ? &Count::On : nullptr, &traced);
            VEK_Remot_Set_Debug_Off();
            (void)VEK_Get_Last_Error();
            std::this_thread::yield();
        }
        VEK_Set_Trace_Handler(nullptr, nullptr);
    });
    for (auto& th : threads) th.join();

    EXPECT_EQ(uploads_wrong.load(), 0);
    EXPECT_EQ(reads_wrong.load(), 0);
    EXPECT_GT(uploads_ok.load(), 0);
    EXPECT_GT(reads_ok.load() + reads_offline.load(), 0);
    // The port is whole: a last call from one thread alone works.
    ASSERT_EQ(VEK_Upload_File("0", "last.csv"), 1);
    EXPECT_EQ(folder.Read("last.csv"), expected);
    VEK_Remot_Close_Comm();
    terminal.Stop();
    Reset_Test_Library();
}

}  // namespace
}  // namespace vek::test
