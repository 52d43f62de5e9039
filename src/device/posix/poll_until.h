// One wait for a file descriptor under a monotonic deadline, shared by the
// serial and the network backends.
#pragma once
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "device/clock.h"
#include "device/read_deadline.h"

namespace vek::dev {

// Waits for events on fd until deadline (kNoDeadline: no limit); a signal
// does not end the wait. 1 ready (*revents, optional, gets what happened),
// 0 time-out, -1 failure with errno set.
inline int Poll_Until(int fd, short events, std::int64_t deadline, short* revents) {
    for (;;) {
        struct pollfd p {fd, events, 0};
        struct timespec ts {};
        struct timespec* tsp = nullptr;
        if (deadline != kNoDeadline) {
            const std::int64_t left = deadline - Monotonic_Ns();
            if (left <= 0) return 0;
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
            tsp = &ts;
        }
        const int r = ::ppoll(&p, 1, tsp, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && revents != nullptr) *revents = p.revents;
        return r < 0 ? -1 : r;
    }
}

}  // namespace vek::dev
