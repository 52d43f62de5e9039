// Every exported function runs its core through Guarded:
// - one call at a time: host threads calling at once are served one after
//   the other (a sequence of calls is still not atomic);
// - a call made from inside one of the library's own handlers (message,
//   trace, progress) is refused with the refusal value, recording nothing and
//   sending nothing, instead of working on a link that is half way through
//   an exchange (reads of a text through Guarded_Read still answer there);
// - no exception leaves the library, and queued frame bytes are written
//   before the call returns.
#pragma once
#include <mutex>

#include "link/serial_port.h"

namespace vek {

namespace guard_detail {
std::mutex& Library_Lock();
// True while this thread is inside an exported call.
bool& Inside_Library();
}  // namespace guard_detail

template <class R, class F>
R Guarded_Or(R refused, F&& body) noexcept {
    bool& inside = guard_detail::Inside_Library();
    if (inside) return refused;
    try {
        std::lock_guard<std::mutex> lock(guard_detail::Library_Lock());
        inside = true;
        R result = refused;
        try {
            result = body();
        } catch (...) {
            result = refused;
        }
        try {
            Flush_Output();
        } catch (...) {
        }
        inside = false;
        return result;
    } catch (...) {
        // The lock itself failed: nothing was done.
        inside = false;
        return refused;
    }
}

template <class F>
int Guarded(F&& body) noexcept {
    return Guarded_Or<int>(0, static_cast<F&&>(body));
}

// For the exports that only read state into a caller's copy: served under
// the lock like every call, and also from inside a handler, whose thread
// holds the lock already (its call waits where it called the handler, so
// nothing else changes the state meanwhile). False when the lock failed.
template <class F>
bool Guarded_Read(F&& body) noexcept {
    try {
        if (guard_detail::Inside_Library()) {
            body();
            return true;
        }
        std::lock_guard<std::mutex> lock(guard_detail::Library_Lock());
        body();
        return true;
    } catch (...) {
        return false;
    }
}

// For the exports that return nothing.
template <class F>
void Guarded_Void(F&& body) noexcept {
    Guarded_Or<int>(0, [&] {
        body();
        return 0;
    });
}

}  // namespace vek
