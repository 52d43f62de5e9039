/*
 * Holds one process-wide handler with its context and passes progress counts to it.
 */
#include "upload/progress.h"

namespace vek {
namespace {

VEK_Progress_Handler g_fn = nullptr;
void* g_ctx = nullptr;

}  // namespace

void Set_Progress_Handler(VEK_Progress_Handler fn, void* ctx) {
    g_fn = fn;
    // Removing the handler also drops the host's context pointer.
    g_ctx = fn != nullptr ? ctx : nullptr;
}

void Report_Progress(long done, long total) {
    if (g_fn == nullptr) return;
    try {
        g_fn(g_ctx, done, total);
    } catch (...) {
    }
}

}  // namespace vek
