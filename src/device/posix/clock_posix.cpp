#include <time.h>

#include <cerrno>

#include "device/clock.h"

namespace vek::dev {

std::int64_t Monotonic_Ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An absolute sleep on the monotonic clock never ends before its deadline
// (only a signal cuts it short, and then it is resumed), so no spin is
// needed: the wait is at least what was asked for, late by the timer slack
// (50 us by default), and costs no CPU.
void Sleep_Until(std::int64_t deadline_ns) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace vek::dev
