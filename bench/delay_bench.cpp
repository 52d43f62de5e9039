// The 25 ms gaps of a paced write (Delay_Ms): the gaps as measured (never
// under 25 ms) and the CPU each one costs. Prints figures; passes or fails
// nothing.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/serial_port.h"

namespace {
std::int64_t Clock_Ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 80;
    std::vector<std::int64_t> gaps;
    const std::int64_t cpu0 = Clock_Ns(CLOCK_THREAD_CPUTIME_ID);
    std::int64_t t = Clock_Ns(CLOCK_MONOTONIC);
    for (int i = 0; i < n; ++i) {
        vek::Delay_Ms(25);
        const std::int64_t now = Clock_Ns(CLOCK_MONOTONIC);
        gaps.push_back(now - t);
        t = now;
    }
    const std::int64_t cpu = Clock_Ns(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    std::sort(gaps.begin(), gaps.end());
    std::printf("Delay_Ms(25) x %d: min %.3f ms  median %.3f ms  p99 %.3f ms  max %.3f ms  cpu %.1f us per gap\n", n,
                static_cast<double>(gaps.front()) / 1e6, static_cast<double>(gaps[gaps.size() / 2]) / 1e6,
                static_cast<double>(gaps[gaps.size() * 99 / 100]) / 1e6, static_cast<double>(gaps.back()) / 1e6,
                static_cast<double>(cpu) / 1e3 / n);
    return 0;
}
