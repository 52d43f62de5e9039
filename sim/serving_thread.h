// What the pty and the TCP server share: the thread that serves the line,
// the pipe that wakes it to stop, the "serving has ended" signal, and the
// playing of the terminal's answers on the emulated line.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <sys/epoll.h>

#include "line_clock.h"
#include "terminal.h"

namespace vek::sim {

void Close_Fd(int& fd);

// A second host's connection to a port whose terminal has one already: it
// is told so ("vek-sim: busy: ..."), as a device server whose port is in
// use does, and closed.
void Turn_Away(int& conn);

// The events of an epoll set, waiting until wake_ns at most (Now_Ns()'s
// clock; INT64_MAX: no deadline). ppoll on the set, since line time needs
// a time-out in nanoseconds that epoll_wait's milliseconds cannot give.
// 0 when the time ran out or a signal came, -1 when the wait failed.
int Epoll_Wait_Until(int epoll, std::int64_t wake_ns, epoll_event* events, int max_events);

// Writes all n bytes to a non-blocking fd, waiting for room; false when the
// fd fails or the wake fd becomes readable (stopping). A socket is written
// with send(MSG_NOSIGNAL), so a vanished peer is a failure, not a SIGPIPE.
bool Write_All(int fd, const std::uint8_t* bytes, std::size_t n, int wake_fd, bool socket);

// How playing a list of actions ended.
enum class Played { Done, Stopped, Hung_Up };

// Plays a terminal's actions. Without a clock (no line time) an answer goes
// over in one hand-over, as a UART's FIFO would hand it: a write per byte
// only costs both sides wake-ups. With one, the bytes before an answer's
// last one go over in batches (see kBatchNs), and the last one leaves on the
// dot of its frame end. `deliver` hands the held bytes over; Stopped when it
// fails or wake_fd asks for a stop, Hung_Up after the bytes before a hang-up.
Played Play_Actions(const Actions& actions, LineClock* clock, int wake_fd,
                    const std::function<bool(const Handover&)>& deliver);

// Play_Actions taken one step at a time, for a loop that serves many
// terminals and cannot sleep for one of them: each call says what comes next
// and when; the caller does it (waits, hands the held bytes over) and calls
// Next again with the time then.
class ActionPlayer {
public:
    enum class Cue { Hand_Over, Pause, Done, Hung_Up };
    struct Step {
        Cue cue = Cue::Done;
        std::int64_t at = 0;    // Hand_Over: the held bytes' due time; Pause: its end
        std::int64_t spin = 0;  // how long before `at` a sleep should end and a spin begin
    };

    // Starts playing at `now` (when the answer was ready); without a clock
    // (no line time) the bytes go in one hand-over, due at once.
    ActionPlayer(Actions actions, LineClock* clock, std::int64_t now);
    // The next step. A Hand_Over's bytes (Held) count as handed over, and a
    // Pause as over, by the time Next is called again.
    Step Next(std::int64_t now);
    const Handover& Held() const { return held_; }

private:
    Step Hand_Over(std::int64_t spin);

    Actions actions_;
    LineClock* clock_;
    std::size_t next_ = 0;
    Handover held_;
    bool handing_ = false;  // held_ was handed out by the last step
    bool pausing_ = false;  // the last step was a pause
    bool reserved_ = false;
    std::int64_t end_ = 0;  // the reserved frame end of actions_[next_]
    std::int64_t ready_ = 0;
};

class ServingThread {
public:
    ServingThread() = default;
    ~ServingThread() { Stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    // Makes the wake pipe; false (errno set) when it cannot be made.
    bool Prepare();
    // Readable once a stop is asked for: serving loops poll it.
    int Wake_Fd() const { return wake_[0]; }
    bool Started() const { return thread_.joinable(); }

    // Runs body on the thread; when it returns, serving has ended.
    void Start(std::function<void()> body);
    void Request_Stop();
    // Asks for a stop, joins the thread and closes the pipe.
    void Stop();

    // Until serving has ended (at once when it never started).
    void Wait();
    bool Wait_For(std::chrono::milliseconds timeout);

private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool started_ = false;
};

}  // namespace vek::sim
