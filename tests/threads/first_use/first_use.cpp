// A fresh library's first two calls, made at once from two threads: one
// asks for the system's text, the other fails to open a port. Run as a
// program of its own so that its first round really is the process's first
// use of the library; the later rounds start from a reset library, whose
// parts are all made again on first use.
//
//   vek_first_use [rounds]   exit 0 and "ok" when every round gave whole
//                            answers; 1 and the first wrong one otherwise.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "context/context.h"
#include "vek/vek.h"

namespace {

constexpr const char* kMissingPort = "/nonexistent/vek-first-use";
constexpr const char* kWhy = "No such file or directory";

// Both threads leave the barrier together, so their first calls overlap.
void Meet(std::atomic<int>& waiting) {
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
}

bool Round(int round) {
    std::atomic<int> waiting{2};
    std::string seen;
    int set_comm = -1;
    std::thread asks([&] {
        Meet(waiting);
        seen = VEK_System_Error_Message();
    });
    std::thread opens([&] {
        Meet(waiting);
        set_comm = VEK_Remot_Set_Comm(kMissingPort, 9600, 8, 0, 0);
    });
    asks.join();
    opens.join();

    const std::string after = VEK_System_Error_Message();
    const int code = VEK_Get_Last_Error();
    // The text is read either before or after the failed open, never half
    // way through it.
    const bool ok = set_comm == 0 && code == -8 && after == kWhy && (seen.empty() || seen == kWhy);
    if (!ok) {
        std::printf("round %d: Set_Comm %d, code %d, text during \"%s\", after \"%s\"\n", round, set_comm, code,
                    seen.c_str(), after.c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int r = 0; r < rounds; ++r) {
        if (r > 0) vek::Reset_Library();
        if (!Round(r)) return 1;
    }
    std::printf("ok\n");
    return 0;
}
