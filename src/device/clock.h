// Monotonic time for the device layer: one implementation per platform
// (posix/clock_posix.cpp, win32/clock_win32.cpp), shared by every backend.
#pragma once
#include <cstdint>

namespace vek::dev {

inline constexpr std::int64_t kNsPerMs = 1000000;

// Nanoseconds on a clock that never steps (not the wall clock).
std::int64_t Monotonic_Ns();

// Sleeps to an absolute Monotonic_Ns deadline: never short, rarely long, and
// with as little CPU as the platform allows (a spin only where its sleep may
// end early).
void Sleep_Until(std::int64_t deadline_ns);

}  // namespace vek::dev
