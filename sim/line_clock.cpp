/*
 * Supplies the time base for line emulation: a monotonic clock, a sleep that ends in a busy wait,
 * and the booking of character times. Host_Byte and Reserve advance the same free_at_, so an
 * answer queues behind the host's bytes.
 */
#include "line_clock.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>

namespace vek::sim {
namespace {
constexpr std::int64_t NS = 1000000000;
}  // namespace

std::int64_t Now_Ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * NS + ts.tv_nsec;
}

void Fine_Timer_Slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

bool Sleep_Until(std::int64_t deadline_ns, int wake_fd, std::int64_t spin_ns) {
    for (;;) {
        std::int64_t left = deadline_ns - spin_ns - Now_Ns();
        if (left <= 0) break;
        if (wake_fd >= 0) {
            pollfd p{wake_fd, POLLIN, 0};
            timespec ts{static_cast<time_t>(left / NS), static_cast<long>(left % NS)};
            int r = ppoll(&p, 1, &ts, nullptr);
            // A timeout or a signal goes round the loop, which recomputes what is left.
            if (r > 0) return false;
        } else {
            std::int64_t target = deadline_ns - spin_ns;
            timespec ts{static_cast<time_t>(target / NS), static_cast<long>(target % NS)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
        }
    }
    while (Now_Ns() < deadline_ns) {}
    return true;
}

void LineClock::Host_Byte(std::int64_t now) { free_at_ = std::max(now, free_at_ + char_ns_); }

std::int64_t LineClock::Reserve(std::int64_t now) {
    // With 1000 ns characters and free_at_ 5000, now 3000 gives 6000 and now 9000 gives 10000.
    free_at_ = std::max(now, free_at_) + char_ns_;
    return free_at_;
}

}  // namespace vek::sim
