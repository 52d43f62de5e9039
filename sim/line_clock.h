// Line-time emulation on a half-duplex line: every byte, in either
// direction, holds the line for one character time. Times are
// CLOCK_MONOTONIC nanoseconds.
#pragma once
#include <cstdint>

namespace vek::sim {

std::int64_t Now_Ns();

// Sleeps to the absolute deadline: a kernel sleep to about 100 us before it,
// then a short spin, so bytes leave on time without a busy loop. Returns
// false early when `wake_fd` (if not -1) becomes readable.
bool Sleep_Until(std::int64_t deadline_ns, int wake_fd);

class LineClock {
public:
    explicit LineClock(std::int64_t char_ns) : char_ns_(char_ns) {}

    // A host byte seen at `now`: it ended no earlier than now, and no
    // earlier than one character after the line was last free (the pty
    // hands a burst over at once, the wire would not have).
    void Host_Byte(std::int64_t now);
    // Reserves the line for one byte of ours starting no earlier than
    // `now`; returns when its frame ends, the moment to hand it over.
    std::int64_t Reserve(std::int64_t now);
    std::int64_t Free_At() const { return free_at_; }

private:
    std::int64_t char_ns_;
    std::int64_t free_at_ = 0;
};

}  // namespace vek::sim
