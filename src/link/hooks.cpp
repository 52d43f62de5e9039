#include "link/hooks.h"

#include <chrono>

#include "context/context.h"
#include "device/message_box.h"

namespace vek {

// A part of each link's context (listed in context/parts.h).
struct Hooks {
    Hook<VEK_Message_Handler> message;
    Hook<VEK_Trace_Handler> trace;
    Hook<VEK_Progress_Handler> progress;
};

namespace {

Hooks& The_Hooks() { return Part<Hooks>(); }

}  // namespace

void Set_Message_Handler(VEK_Message_Handler fn, void* ctx) { The_Hooks().message.Set(fn, ctx); }
void Set_Trace_Handler(VEK_Trace_Handler fn, void* ctx) { The_Hooks().trace.Set(fn, ctx); }
void Set_Progress_Handler(VEK_Progress_Handler fn, void* ctx) { The_Hooks().progress.Set(fn, ctx); }

void Show_Message(const char* text) {
    const Hook<VEK_Message_Handler>& h = The_Hooks().message;
    try {
        if (h) {
            h.fn(h.ctx, text);
        } else {
            dev::Show_Message_Box(text);
        }
    } catch (...) {
    }
}

void Trace(int direction, const std::uint8_t* bytes, std::size_t n) {
    const Hook<VEK_Trace_Handler>& h = The_Hooks().trace;
    if (!h || n == 0) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    try {
        h.fn(h.ctx, direction, bytes, n,
             static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    } catch (...) {
    }
}

void Report_Progress(long done, long total) {
    const Hook<VEK_Progress_Handler>& h = The_Hooks().progress;
    if (!h) return;
    try {
        h.fn(h.ctx, done, total);
    } catch (...) {
    }
}

}  // namespace vek
