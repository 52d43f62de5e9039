#include "link/hooks.h"

#include <chrono>

#include "context/context.h"
#include "device/message_box.h"

namespace vek {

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

void hooks_detail::Deliver_Trace(const Hook<VEK_Trace_Handler>& h, int direction, const std::uint8_t* bytes,
                                 std::size_t n) {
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
