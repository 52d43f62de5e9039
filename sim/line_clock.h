// Line-time emulation on a half-duplex line: every byte, in either
// direction, holds the line for one character time. Times are
// CLOCK_MONOTONIC nanoseconds.
#pragma once
#include <cstdint>
#include <vector>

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

// The longest a byte before an answer's last one waits, past its own frame
// end, to be handed over with the bytes after it. The host acts on an
// answer's last byte only, so the bytes before it may go over in batches,
// as a UART's FIFO hands them to its driver: one wake-up and one write per
// batch instead of per character (a field's answer at 115200 baud takes one
// or two). Well under the shortest read interval a host can set (1 ms),
// with room for a late wake-up.
inline constexpr std::int64_t kBatchNs = 650000;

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

// The bytes of an answer held back to be handed over together, each no
// earlier than its own frame end.
class Handover {
public:
    // Whether a byte whose frame ends at `end` joins the bytes held; when it
    // does not, they go first.
    bool Joins(std::int64_t end) const { return bytes_.empty() || end <= closes_; }
    // Holds a byte; `end` 0 (no line time) needs no wait.
    void Hold(std::uint8_t b, bool parity_error, std::int64_t end) {
        if (bytes_.empty()) closes_ = end + kBatchNs;
        bytes_.push_back(b);
        parity_errors_.push_back(parity_error);
        due_ = end;
    }
    bool Empty() const { return bytes_.empty(); }
    // When the last byte held has ended on the line: the moment to hand over.
    std::int64_t Due() const { return due_; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    bool Parity_Error(std::size_t i) const { return parity_errors_[i]; }
    void Clear() {
        bytes_.clear();
        parity_errors_.clear();
        due_ = 0;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> parity_errors_;
    std::int64_t due_ = 0;
    std::int64_t closes_ = 0;
};

}  // namespace vek::sim
