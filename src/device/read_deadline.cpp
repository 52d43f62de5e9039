#include "device/read_deadline.h"

#include "device/clock.h"

namespace vek::dev {
namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

// base + ms, or kNoDeadline when that lies beyond what the clock can count
// (a limit of centuries is no limit).
std::int64_t Add_Ms(std::int64_t base, std::uint64_t ms) {
    const std::uint64_t room = static_cast<std::uint64_t>(kNoDeadline - base) / kNsPerMs;
    if (base < 0 || ms >= room) return kNoDeadline;
    return base + static_cast<std::int64_t>(ms) * kNsPerMs;
}

}  // namespace

ReadDeadline::ReadDeadline(const Timeouts& t, std::size_t n, std::int64_t start_ns, std::size_t held) {
    at_once_ = t.interval == kAllOnes && t.total_multiplier == 0 && t.total_constant == 0;
    held_ = held > 0;
    // The held bytes count towards the total; a count that overflows is no
    // limit, as below.
    n = held > std::numeric_limits<std::size_t>::max() - n ? std::numeric_limits<std::size_t>::max() : n + held;
    if (at_once_) {
        total_ = start_ns;
        return;
    }
    interval_ms_ = t.interval;
    if (t.total_multiplier != 0 || t.total_constant != 0) {
        // multiplier * n + constant in 64 bits; a product that does not fit
        // is no limit either.
        const std::uint64_t per_byte = t.total_multiplier;
        const std::uint64_t count = n;
        const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() - kAllOnes;
        if (per_byte != 0 && count > cap / per_byte) {
            total_ = kNoDeadline;
        } else {
            total_ = Add_Ms(start_ns, per_byte * count + t.total_constant);
        }
    }
}

std::int64_t ReadDeadline::Wait_Until(std::size_t got, std::int64_t last_ns) const {
    if (at_once_ || (got == 0 && !held_) || interval_ms_ == 0) return total_;
    const std::int64_t gap = Add_Ms(last_ns, interval_ms_);
    return gap < total_ ? gap : total_;
}

}  // namespace vek::dev
