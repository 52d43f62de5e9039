#include <time.h>

#include <cerrno>

#include "device/clock.h"

namespace vek::dev {

std::int64_t Monotonic_Ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Sleep_Until(std::int64_t deadline_ns) {
    constexpr std::int64_t kSpin = kNsPerMs;
    const std::int64_t wake = deadline_ns - kSpin;
    if (wake > Monotonic_Ns()) {
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>(wake / 1000000000);
        ts.tv_nsec = static_cast<long>(wake % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (Monotonic_Ns() < deadline_ns) {
    }
}

}  // namespace vek::dev
