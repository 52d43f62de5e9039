// Runs a simulated terminal behind a raw TCP port on the loopback address,
// as a serial device server in raw mode would: one host connection at a
// time (a second one is told it is busy and closed, as by a port in use),
// bytes in both directions unchanged. A new connection is a new session: the
// terminal forgets a partial exchange. A hang-up fault closes the
// connection and ends the server, as on a pty. A TCP byte stream carries no
// parity, so a multi-drop line cannot be served this way.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pty_server.h"
#include "serving_thread.h"
#include "terminal_line.h"

namespace vek::sim {

class TcpServer {
public:
    TcpServer(TerminalLine line, PtyOptions options = {});
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port the system picks) and starts
    // serving; connections are taken as soon as this returns.
    bool Start(std::uint16_t port, std::string* error);
    std::uint16_t Port() const { return port_; }
    // "socket://127.0.0.1:PORT", the host's port name.
    std::string Port_Name() const;
    void Stop();
    void Request_Stop();
    // Blocks until the server has ended (Stop, one session with `once`, a
    // hang-up).
    void Wait();
    int Sessions() const { return sessions_; }
    int Hang_Ups() const { return hang_ups_; }

    template <class F>
    auto With_Terminal(F&& f) {
        std::lock_guard<std::mutex> lock(terminal_mutex_);
        return f(line_.At(0));
    }

private:
    void Run();
    bool Serve(int conn, bool* talked);  // false: stopping
    bool Perform(int conn, const Actions& actions, LineClock& clock, bool* hung_up);
    bool Send(int conn, const std::uint8_t* bytes, std::size_t n);

    TerminalLine line_;
    PtyOptions options_;
    std::mutex terminal_mutex_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> sessions_{0};
    std::atomic<int> hang_ups_{0};
    std::int64_t start_ns_ = 0;
    ServingThread serving_;  // last: joined before the rest goes
};

}  // namespace vek::sim
