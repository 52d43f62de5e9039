// The read time-out rule (Timeouts, with the COMMTIMEOUTS meaning) turned
// into absolute deadlines on the monotonic clock, for backends that keep the
// time-outs themselves. Pure: the caller passes "now" from dev::Monotonic_Ns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

#include "device/device.h"

namespace vek::dev {

// A wait without limit.
inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

class ReadDeadline {
public:
    // A read of n bytes that starts at start_ns. `held`: bytes of the same
    // read that the caller already handed out (taken ahead of it): the total
    // counts them, and the interval runs from start_ns as if they had
    // arrived just then, as it would for bytes waiting in a driver's buffer.
    ReadDeadline(const Timeouts& t, std::size_t n, std::int64_t start_ns, std::size_t held = 0);

    // The "return at once" form: take what has already arrived, wait for
    // nothing.
    bool At_Once() const { return at_once_; }

    // How long the read may wait for its next byte, once `got` bytes have
    // arrived (besides the held ones), the last of them at last_ns: the total
    // deadline, cut short by the interval once a byte is there. kNoDeadline
    // when nothing limits it.
    std::int64_t Wait_Until(std::size_t got, std::int64_t last_ns) const;

private:
    bool at_once_ = false;
    bool held_ = false;
    std::int64_t total_ = kNoDeadline;
    std::uint32_t interval_ms_ = 0;  // 0: no interval limit
};

}  // namespace vek::dev
