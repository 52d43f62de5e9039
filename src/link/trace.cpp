/*
 * Holds one handler with its context and calls it directly from the sending or reading code,
 * stamped in steady-clock nanoseconds.
 */
#include "link/trace.h"

#include <chrono>

namespace vek {
namespace {
TraceFn g_trace = nullptr;
void* g_trace_ctx = nullptr;
}  // namespace

void Set_Trace_Handler(TraceFn fn, void* ctx) {
    g_trace = fn;
    g_trace_ctx = ctx;
}

void Trace(int direction, const std::uint8_t* bytes, std::size_t n) {
    // Drain_Input can pass a count of 0.
    if (g_trace == nullptr || n == 0) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    g_trace(g_trace_ctx, direction, bytes, n,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

}  // namespace vek
