/*
 * Runs a serving body on its own thread and plays a terminal's answers out in line time.
 * Request_Stop writes one byte into a pipe that nothing here reads back, so the read end stays
 * readable and wakes later waits too. ActionPlayer turns a list of actions into timed steps,
 * gathering in held_ the bytes to deliver, and Play_Actions carries those steps out by sleeping.
 * Prepare comes before Start, since serving loops poll the pipe, and Stop joins the thread before
 * it closes the pipe.
 */
#include "serving_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace vek::sim {

void Close_Fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// MSG_DONTWAIT keeps a full send buffer from holding up the caller, and a negative conn, as a
// failed accept leaves it, is ignored.
void Turn_Away(int& conn) {
    static constexpr char kBusy[] = "vek-sim: busy: another host is connected\r\n";
    if (conn < 0) return;
    [[maybe_unused]] const ssize_t n = ::send(conn, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // An orderly end, so that the words are read before the close is seen.
    ::shutdown(conn, SHUT_WR);
    Close_Fd(conn);
}

// Tries the write first and polls only when there was no room. An interrupted poll leaves both
// revents at 0, so the loop simply tries the write again.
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
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
    }
    return true;
}

// Non-blocking, so that Request_Stop cannot hang on a full pipe.
bool ServingThread::Prepare() { return pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0; }

void ServingThread::Start(std::function<void()> body) {
    {
        // Set before the thread exists, so that a Wait right after Start blocks until the body has
        // returned.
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

// May be called again: the thread is then no longer joinable and both pipe ends are -1.
void ServingThread::Stop() {
    Request_Stop();
    if (thread_.joinable()) thread_.join();
    Close_Fd(wake_[0]);
    Close_Fd(wake_[1]);
}

void ServingThread::Wait() {
    std::unique_lock<std::mutex> lock(done_mutex_);
    done_cv_.wait(lock, [this] { return done_ || !started_; });
}

// True when serving has ended or never started, false when the time ran out first.
bool ServingThread::Wait_For(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(done_mutex_);
    return done_cv_.wait_for(lock, timeout, [this] { return done_ || !started_; });
}

ActionPlayer::ActionPlayer(Actions actions, LineClock* clock, std::int64_t now)
    : actions_(std::move(actions)), clock_(clock), ready_(now) {}

ActionPlayer::Step ActionPlayer::Hand_Over(std::int64_t spin) {
    handing_ = true;
    return Step{Cue::Hand_Over, held_.Due(), spin};
}

ActionPlayer::Step ActionPlayer::Next(std::int64_t now) {
    if (handing_) {
        held_.Clear();
        handing_ = false;
    }
    if (pausing_) {
        // The answer goes on from the pause's end: its bytes follow each
        // other on the emulated line from there.
        ready_ = now;
        pausing_ = false;
    }
    while (next_ < actions_.size()) {
        const Action& a = actions_[next_];
        switch (a.kind) {
        case Action::Kind::Delay:
            // next_ stays on the delay, so it is met again once the held bytes are out.
            if (!held_.Empty()) return Hand_Over(0);
            ++next_;
            pausing_ = true;
            // A delay_ms of 20 ends 20,000,000 ns after now.
            return Step{Cue::Pause, now + static_cast<std::int64_t>(a.delay_ms) * 1000000, 0};
        case Action::Kind::Byte: {
            if (clock_ == nullptr) {
                held_.Hold(a.value, a.parity_error, 0);
                ++next_;
                break;
            }
            // A byte that does not join the batch forces a hand-over first and is met again in the
            // next call; reserved_ keeps it from reserving a second frame on the clock.
            if (!reserved_) {
                end_ = clock_->Reserve(ready_);
                reserved_ = true;
            }
            if (!held_.Joins(end_)) return Hand_Over(0);
            held_.Hold(a.value, a.parity_error, end_);
            reserved_ = false;
            ++next_;
            // The host acts on the last byte of an answer only: that one is
            // worth a spin to leave on time.
            const bool last = next_ == actions_.size() || actions_[next_].kind != Action::Kind::Byte;
            if (last) return Hand_Over(kFinalByteSpinNs);
            break;
        }
        case Action::Kind::HangUp:
            if (!held_.Empty()) return Hand_Over(0);
            next_ = actions_.size();
            return Step{Cue::Hung_Up, now, 0};
        }
    }
    // Bytes are still held here only when there is no clock: with one, the last byte of a run has
    // already returned its hand-over above.
    if (!held_.Empty()) return Hand_Over(0);
    return Step{Cue::Done, now, 0};
}

Played Play_Actions(const Actions& actions, LineClock* clock, int wake_fd,
                    const std::function<bool(const Handover&)>& deliver) {
    // The moment the answer was ready: its bytes follow each other on the
    // emulated line from there, so the time our own writes take (and a late
    // wake-up) is never charged to the line as if it were idle time.
    ActionPlayer player(actions, clock, Now_Ns());
    for (;;) {
        const ActionPlayer::Step step = player.Next(Now_Ns());
        switch (step.cue) {
        case ActionPlayer::Cue::Hand_Over:
            if (!Sleep_Until(step.at, wake_fd, step.spin) || !deliver(player.Held())) return Played::Stopped;
            break;
        case ActionPlayer::Cue::Pause:
            if (!Sleep_Until(step.at, wake_fd)) return Played::Stopped;
            break;
        case ActionPlayer::Cue::Done:
            return Played::Done;
        case ActionPlayer::Cue::Hung_Up:
            return Played::Hung_Up;
        }
    }
}

int Epoll_Wait_Until(int epoll, std::int64_t wake_ns, epoll_event* events, int max_events) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (wake_ns != std::numeric_limits<std::int64_t>::max()) {
        // A deadline already past gives a zero time-out, so the set is still looked at once.
        // 1,500,000,000 ns left become 1 s and 500,000,000 ns.
        const std::int64_t left = std::max<std::int64_t>(0, wake_ns - Now_Ns());
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        timeout = &ts;
    }
    pollfd p{epoll, POLLIN, 0};
    const int r = ::ppoll(&p, 1, timeout, nullptr);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    return ::epoll_wait(epoll, events, max_events, 0);
}

}  // namespace vek::sim
