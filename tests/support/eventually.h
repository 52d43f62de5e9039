// Polls until a condition holds, for what the simulated terminal does after
// a byte that gets no answer; a deadline, never a fixed sleep, bounds it.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vek::test {

inline bool Eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vek::test
