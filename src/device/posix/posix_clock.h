// Monotonic time and precise waits for the POSIX backend.
#pragma once
#include <time.h>

#include <cerrno>

#include <cstdint>

namespace vek::dev {

inline std::int64_t Monotonic_Ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps to an absolute deadline, then spins for the last millisecond, so
// the wait is never short and rarely long.
inline void Sleep_Until(std::int64_t deadline_ns) {
    constexpr std::int64_t kSpin = 1000000;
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
