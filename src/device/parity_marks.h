// Whether the PARMRK marks in the input were parity errors. Linux marks a
// break and a framing error the same way as a parity error (0xFF 0x00 c),
// and a break is common on RS-485 when a transceiver turns the line around;
// only parity errors may fail a handshake. Where the driver keeps error
// counters (TIOCGICOUNT), they tell the kinds apart.
#pragma once
#include <cstdint>

namespace vek::dev {

// The driver's received-error counts, as of one moment.
struct LineCounters {
    std::uint32_t parity = 0;
    std::uint32_t frame = 0;
    std::uint32_t brk = 0;
};

// marks: the input held at least one mark since the last check. before and
// after: the counts at the last check and now, both null where the driver
// keeps none (a pseudo-terminal). The marks are parity errors when the
// parity count moved; not when only the framing or break counts moved;
// and, as without counters, when no count moved at all, since a driver
// that counts none of them cannot tell a parity error from the others.
inline bool Marks_Are_Parity_Errors(bool marks, const LineCounters* before, const LineCounters* after) {
    if (!marks) return false;
    if (before == nullptr || after == nullptr) return true;
    if (after->parity != before->parity) return true;
    return after->frame == before->frame && after->brk == before->brk;
}

}  // namespace vek::dev
