#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "device/clock.h"

namespace vek::dev {

std::int64_t Monotonic_Ns() {
    static const std::int64_t freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);  // never fails from XP on
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    // Split so that counter * 1e9 cannot overflow after a few minutes of uptime.
    const std::int64_t ticks = c.QuadPart;
    return ticks / freq * 1000000000 + ticks % freq * 1000000000 / freq;
}

namespace {

// Sleeps ns nanoseconds at most: a high-resolution waitable timer where the
// system has one (Windows 10 1803 and later), else Sleep with a margin of one
// clock tick, since Sleep(k) may last up to k ms plus a tick. Raising the
// system timer resolution (timeBeginPeriod) is avoided: it changes the whole
// machine, not just this caller.
void Sleep_At_Most(std::int64_t ns) {
    constexpr DWORD kHighResolution = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
    HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, kHighResolution, TIMER_ALL_ACCESS);
    if (timer != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = -(ns / 100);  // negative: relative, in 100 ns units
        const bool waited = due.QuadPart < 0 && ::SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
                            ::WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
        ::CloseHandle(timer);
        if (waited) return;
    }
    DWORD adjustment = 0, increment = 0;
    BOOL disabled = FALSE;
    std::int64_t tick = 15625000;  // the usual 64 Hz clock
    if (::GetSystemTimeAdjustment(&adjustment, &increment, &disabled) && increment != 0) {
        tick = static_cast<std::int64_t>(increment) * 100;
    }
    const std::int64_t wake = Monotonic_Ns() + ns;
    for (;;) {
        const std::int64_t left = wake - Monotonic_Ns() - tick;
        if (left < kNsPerMs) return;
        ::Sleep(static_cast<DWORD>(left / kNsPerMs));
    }
}

}  // namespace

void Sleep_Until(std::int64_t deadline_ns) {
    constexpr std::int64_t kSpin = kNsPerMs;
    const std::int64_t left = deadline_ns - kSpin - Monotonic_Ns();
    if (left > 0) Sleep_At_Most(left);
    while (Monotonic_Ns() < deadline_ns) {
        YieldProcessor();
    }
}

}  // namespace vek::dev
