// The byte trace: every byte sent and received, with a monotonic time stamp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vek/vek.h"

namespace vek {

using TraceFn = VEK_Trace_Handler;
inline constexpr int kTraceOut = 0;
inline constexpr int kTraceIn = 1;

void Set_Trace_Handler(TraceFn fn, void* ctx);
void Trace(int direction, const std::uint8_t* bytes, std::size_t n);

}  // namespace vek
