// Line-time emulation on a half-duplex line: every byte, in either
// direction, holds the line for one character time. Times are
// CLOCK_MONOTONIC nanoseconds.
#pragma once
#include <cstdint>

namespace vek::sim {

std::int64_t Now_Ns();

// Sleeps to the absolute deadline, never returning before it: a kernel sleep
// to `spin_ns` before it, then a spin for the rest. Returns false early when
// `wake_fd` (if not -1) becomes readable.
bool Sleep_Until(std::int64_t deadline_ns, int wake_fd, std::int64_t spin_ns = 0);

// How long before the last byte of an answer the sleep ends and the spin
// begins: about the 90th percentile of a timer wake-up's lateness on a busy
// machine with the thread's timer slack at 1 ns (see Fine_Timer_Slack). Only
// the byte the host waits for is spun for; a byte before it may leave a
// wake-up late, as the next one's deadline is kept all the same.
inline constexpr std::int64_t kFinalByteSpinNs = 40000;

// Asks the kernel to end this thread's timed sleeps on time instead of
// batching them (the default slack lets a wake-up come 50 us late).
void Fine_Timer_Slack();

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
