// Every exported function runs its core through Guarded, on the context of
// the link it was called for (the default one for the classic forms):
// - one call at a time per context: host threads calling on one link are
//   served one after the other (a sequence of calls is still not atomic);
//   calls on different links run at the same time, no lock is shared;
// - the context is the current one for the duration of the call, so every
//   part the call reaches is that link's;
// - a call made from inside one of the library's own handlers (message,
//   trace, progress, record) is refused with the refusal value, recording
//   nothing and sending nothing, whichever link it names: the thread is
//   half way through an exchange, and waiting for another link's lock from
//   there could deadlock (reads of a text through Guarded_Read still
//   answer there, for the handler's own link);
// - no exception leaves the library, and queued frame bytes are written
//   before the call returns.
#pragma once
#include <mutex>

#include "context/context.h"
#include "link/serial_port.h"

namespace vek {

namespace guard_detail {
// True while this thread is inside an exported call.
bool& Inside_Library();
}  // namespace guard_detail

template <class R, class F>
R Guarded_Or(Context& context, R refused, F&& body) noexcept {
    bool& inside = guard_detail::Inside_Library();
    if (inside) return refused;
    try {
        std::lock_guard<std::mutex> lock(context.Call_Lock());
        inside = true;
        Context_Scope scope(context);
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
int Guarded(Context& context, F&& body) noexcept {
    return Guarded_Or<int>(context, 0, static_cast<F&&>(body));
}

// For the exports that only read state into a caller's copy: served under
// the context's lock like every call, and also from inside a handler on the
// handler's own link, whose lock this thread holds already (its call waits
// where it called the handler, so nothing changes the state meanwhile).
// From inside a handler, another link's state is not read (false): taking
// its lock there could deadlock against a thread doing the same the other
// way round. False also when the lock failed.
template <class F>
bool Guarded_Read(Context& context, F&& body) noexcept {
    try {
        if (guard_detail::Inside_Library()) {
            if (&Current_Context() != &context) return false;
            body();
            return true;
        }
        std::lock_guard<std::mutex> lock(context.Call_Lock());
        Context_Scope scope(context);
        body();
        return true;
    } catch (...) {
        return false;
    }
}

// For the exports that return nothing.
template <class F>
void Guarded_Void(Context& context, F&& body) noexcept {
    Guarded_Or<int>(context, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace vek
