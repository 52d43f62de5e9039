// For a call that must not wait: unless it is stopped first, the watchdog
// runs release once after its limit, which ends the wait (a writer that
// opens a FIFO, a hang-up of a pty), so that a test of a call that waits
// fails instead of hanging. Fired() says whether it had to.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vek::test {

class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::function<void()> release)
        : thread_([this, limit, release = std::move(release)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (stop_changed_.wait_for(lock, limit, [this] { return stopped_; })) return;
              fired_ = true;
              lock.unlock();
              release();
          }) {}
    ~Watchdog() { Stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        stop_changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    bool Fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stopped_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace vek::test
