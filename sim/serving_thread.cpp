/*
 * Holds one serving thread that a pipe can wake, and the writes and timed waits that the same pipe
 * cuts short. A stop request puts a byte in the pipe; nothing here reads it back, so it stays
 * readable and later waits end at once too. Prepare has to come before Start, since Request_Stop
 * does nothing without a pipe.
 */
#include "serving_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vek::sim {

// Leaves -1 behind, so closing the same variable twice cannot hit a descriptor number that was
// reused in between.
void Close_Fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool Write_All(int fd, const std::uint8_t* bytes, std::size_t n, int wake_fd, bool socket) {
    while (n > 0) {
        const ssize_t w = socket ? ::send(fd, bytes, n, MSG_NOSIGNAL) : ::write(fd, bytes, n);
        if (w > 0) {
            bytes += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return false;
        // Reached on EAGAIN or a zero count. The wake fd is looked at only here, so a stop does
        // not interrupt a write that still finds room.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
    }
    return true;
}

// Non-blocking, so repeated stop requests cannot hang on a full pipe.
bool ServingThread::Prepare() { return pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0; }

void ServingThread::Start(std::function<void()> body) {
    {
        // Set before the thread exists, so that a Wait right after Start blocks instead of seeing
        // a server that never started.
        std::lock_guard<std::mutex> lock(done_mutex_);
        done_ = false;
        started_ = true;
    }
    thread_ = std::thread([this, body = std::move(body)] {
        body();
        {
            std::lock_guard<std::mutex> lock(done_mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
    });
}

void ServingThread::Request_Stop() {
    if (wake_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] auto r = ::write(wake_[1], &c, 1);
    }
}

void ServingThread::Stop() {
    Request_Stop();
    // The body may still poll the pipe, so it is closed only after the join. A second Stop finds
    // nothing to join and both ends at -1.
    if (thread_.joinable()) thread_.join();
    Close_Fd(wake_[0]);
    Close_Fd(wake_[1]);
}

void ServingThread::Wait() {
    std::unique_lock<std::mutex> lock(done_mutex_);
    done_cv_.wait(lock, [this] { return done_ || !started_; });
}

bool ServingThread::Wait_For(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(done_mutex_);
    return done_cv_.wait_for(lock, timeout, [this] { return done_ || !started_; });
}

Played Play_Actions(const Actions& actions, LineClock* clock, int wake_fd,
                    const std::function<bool(const Handover&)>& deliver) {
    Handover held;
    auto hand_over = [&](std::int64_t spin_ns) {
        if (held.Empty()) return true;
        if (!Sleep_Until(held.Due(), wake_fd, spin_ns) || !deliver(held)) return false;
        held.Clear();
        return true;
    };
    // The moment the answer was ready: its bytes follow each other on the
    // emulated line from there, so the time our own writes take (and a late
    // wake-up) is never charged to the line as if it were idle time.
    std::int64_t ready = Now_Ns();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& a = actions[i];
        switch (a.kind) {
        case Action::Kind::Delay:
            if (!hand_over(0)) return Played::Stopped;
            if (!Sleep_Until(Now_Ns() + static_cast<std::int64_t>(a.delay_ms) * 1000000, wake_fd)) return Played::Stopped;
            ready = Now_Ns();
            break;
        case Action::Kind::Byte: {
            if (clock == nullptr) {
                held.Hold(a.value, a.parity_error, 0);
                break;
            }
            // The byte's frame end on the line. If it does not fit the held batch, that batch goes
            // out first and this byte begins the next.
            const std::int64_t end = clock->Reserve(ready);
            if (!held.Joins(end) && !hand_over(0)) return Played::Stopped;
            held.Hold(a.value, a.parity_error, end);
            // The host acts on the last byte of an answer only: that one is
            // worth a spin to leave on time.
            const bool last = i + 1 == actions.size() || actions[i + 1].kind != Action::Kind::Byte;
            if (last && !hand_over(kFinalByteSpinNs)) return Played::Stopped;
            break;
        }
        // Actions listed after a hang-up are not played.
        case Action::Kind::HangUp:
            return hand_over(0) ? Played::Hung_Up : Played::Stopped;
        }
    }
    return hand_over(0) ? Played::Done : Played::Stopped;
}

}  // namespace vek::sim
