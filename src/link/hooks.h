// The host's three handlers (failure messages, byte trace, transfer
// progress), each a function and its context set together.
#pragma once
#include <cstddef>
#include <cstdint>

#include "context/context.h"
#include "vek/vek.h"

namespace vek {

template <class Fn>
struct Hook {
    Fn fn = nullptr;
    void* ctx = nullptr;

    void Set(Fn f, void* c) {
        fn = f;
        ctx = f != nullptr ? c : nullptr;
    }
    explicit operator bool() const { return fn != nullptr; }
};

// A null message handler puts the default back.
void Set_Message_Handler(VEK_Message_Handler fn, void* ctx);
void Set_Trace_Handler(VEK_Trace_Handler fn, void* ctx);
void Set_Progress_Handler(VEK_Progress_Handler fn, void* ctx);

inline constexpr int kTraceOut = VEK_TRACE_OUT;
inline constexpr int kTraceIn = VEK_TRACE_IN;

// Delivers to the handlers that are set. An exception thrown by a handler is
// dropped, so a transfer is never left half done.
void Show_Message(const char* text);
void Report_Progress(long done, long total);

// A part of each link's context (listed in context/parts.h); defined here
// for the inline trace test below.
struct Hooks {
    Hook<VEK_Message_Handler> message;
    Hook<VEK_Trace_Handler> trace;
    Hook<VEK_Progress_Handler> progress;
};

namespace hooks_detail {
void Deliver_Trace(const Hook<VEK_Trace_Handler>& h, int direction, const std::uint8_t* bytes, std::size_t n);
}  // namespace hooks_detail

// Inline: called on every read and write, and most hosts set no handler.
inline void Trace(int direction, const std::uint8_t* bytes, std::size_t n) {
    const Hook<VEK_Trace_Handler>& h = Part<Hooks>().trace;
    if (h && n != 0) [[unlikely]] hooks_detail::Deliver_Trace(h, direction, bytes, n);
}

}  // namespace vek
