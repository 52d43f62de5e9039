// Runs a simulated terminal on a pseudo-terminal, on a thread of its own.
// The host opens Slave_Path() as its serial port.
//
// The server keeps a descriptor of its own open on the slave side, so the
// master never sees the EIO/HUP that a pty gives while no slave is open
// while the host closes and reopens its port. Host sessions are seen
// through inotify on the slave's device node (open and close events):
// when the host opens the port, the terminal's line state is reset (a
// frame cut short by the last session is forgotten); when its last
// descriptor closes, the tty's exclusive-use flag is cleared (the host
// sets it, and it would outlive the close because the tty stays open
// through our descriptor, so a non-root host could not reopen). inotify
// queues identical events in a row as one, so the count of opens and
// closes can be off: where a close leaves it in doubt (or would end a
// --once session), the open descriptors of every process (/proc) tell
// whether a host still holds the port.
//
// The parity the host's port is set to is read from the slave's termios as
// its bytes arrive (CMSPAR, PARODD; a pty drops PARENB), so a multi-drop line can tell
// the space-parity start sequence and the mark-parity selection from other
// bytes. The quiet time that ends a selection frame is timed here.
//
// A hang-up fault closes the master: the host's reads see the line gone
// and the slave path disappears. The server has then ended; a test that
// goes on starts a new server.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_format.h"
#include "terminal.h"
#include "serving_thread.h"
#include "terminal_line.h"

namespace vek::sim {

class LineClock;

// The line settings the host's port has (read on the slave: on this
// kernel the master keeps termios of its own).
struct HostLine {
    std::uint32_t baud = 0;  // 0: not a standard rate
    int data_bits = 8;
    bool two_stop_bits = false;
    bool parity_odd = false;    // PARODD
    bool parity_stick = false;  // CMSPAR: mark with PARODD, space without
};

struct TraceByte {
    bool from_host = false;
    std::uint8_t value = 0;
    bool parity_error = false;  // asked for, but a pty cannot carry it
    std::int64_t time_ns = 0;   // since the server started
    Parity parity = Parity::Unknown;  // a host byte: what the host's port was set to
};

struct PtyOptions {
    // Line time at the terminal's baud rate and character format (see
    // line_clock.h). Off: answers go out at once.
    bool line_time = false;
    // Serve one host session (open to last close, with bytes sent; an open
    // and close without a word, such as a settings test, does not count).
    bool once = false;
    // Called on the server thread for every byte, both directions.
    std::function<void(const TraceByte&)> trace;
};

class PtyServer {
public:
    // A Terminal converts to a point-to-point line.
    PtyServer(TerminalLine line, PtyOptions options = {});
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the pty and starts serving. The slave can be opened as soon
    // as this returns.
    bool Start(std::string* error);
    const std::string& Slave_Path() const { return slave_path_; }
    // Ends serving and removes the pty. Safe to call more than once, from
    // one thread at a time.
    void Stop();
    // Asks the server thread to end without waiting for it; any thread.
    void Request_Stop();
    // Blocks until the server has ended (Stop, one session done, hang-up).
    void Wait();
    bool Wait_For(std::chrono::milliseconds timeout);
    bool Running() const { return running_; }
    bool Hung_Up() const { return hung_up_; }
    // Host sessions begun so far.
    int Sessions() const { return sessions_; }
    // The host's settings, from tcgetattr on the server's slave descriptor;
    // false when the pty is gone.
    bool Host_Line_Settings(HostLine* out) const;

    // Runs f on the (first) terminal while the server thread is not
    // touching it.
    template <class F>
    auto With_Terminal(F&& f) {
        std::lock_guard<std::mutex> lock(terminal_mutex_);
        return f(line_.At(0));
    }
    // The same for the whole line (every terminal of a multi-drop line).
    template <class F>
    auto With_Line(F&& f) {
        std::lock_guard<std::mutex> lock(terminal_mutex_);
        return f(line_);
    }

private:
    void Run();
    bool Handle_Notify();  // false: the one session is over
    bool Perform(const Actions& actions);  // false: hung up or stopping
    bool Write_Bytes(const std::uint8_t* bytes, std::size_t n);
    void Let_Host_Read();
    void Trace(bool from_host, std::uint8_t b, bool parity_error, Parity parity = Parity::Unknown);
    void Close_All();
    Parity Host_Parity() const;
    // Reads what the host sent (all of it with `drain`) and serves it;
    // -1 when serving ends (line gone, hung up, stopping).
    int Serve_Bytes(Parity parity, bool drain, LineClock& clock, std::int64_t& last_host_byte);

    TerminalLine line_;
    PtyOptions options_;
    std::mutex terminal_mutex_;
    std::string slave_path_;
    int master_ = -1;
    int slave_ = -1;
    int notify_ = -1;
    int host_opens_ = 0;
    bool session_talked_ = false;  // the host sent bytes in this session
    std::atomic<int> sessions_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> hung_up_{false};
    std::int64_t start_ns_ = 0;
    LineClock* clock_ = nullptr;  // the server thread's, while it runs
    Parity parity_ = Parity::Unknown;  // the host's port, when last looked at
    ServingThread serving_;  // last: joined before the rest goes
};

}  // namespace vek::sim
