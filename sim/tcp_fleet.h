// Many simulated terminals behind raw TCP ports of the loopback address,
// served from one process by a few threads, so that a host program can be
// tried against a fleet without a process (or a thread) per terminal.
//
// Each terminal behaves as TcpServer's: one host connection at a time (a
// second one is told the port is busy and closed), every new connection a new session, a
// hang-up fault ending that terminal's serving and closing its port. Each
// has its own state, faults, line clock and sessions; nothing one terminal
// does reaches another.
//
// The terminals are dealt out to a few worker threads, each with one epoll
// loop over its share. A worker never sleeps for one terminal: an answer is
// played step by step (ActionPlayer), every terminal's bytes leaving at the
// times its own line clock gives, and while a terminal answers its host's
// further bytes wait unread, as they would behind a blocking serving thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pty_server.h"
#include "terminal.h"

namespace vek::sim {

struct FleetOptions {
    bool line_time = false;
    // Each terminal serves one host session (with bytes sent), then ends.
    bool once = false;
    // Called on a worker thread for every byte, with the terminal's index.
    std::function<void(std::size_t, const TraceByte&)> trace;
    // Worker threads; 0: one per processor, at most 8.
    unsigned workers = 0;
};

class TcpFleet {
public:
    TcpFleet(std::vector<Terminal> terminals, FleetOptions options = {});
    ~TcpFleet();
    TcpFleet(const TcpFleet&) = delete;
    TcpFleet& operator=(const TcpFleet&) = delete;

    // Listens on 127.0.0.1, ports first_port, first_port + 1, ... (0: free
    // ports the system picks, in no particular order), and starts serving.
    // Nothing serves when one port cannot be had.
    bool Start(std::uint16_t first_port, std::string* error);
    std::size_t Size() const;
    std::uint16_t Port(std::size_t i) const;
    // "socket://127.0.0.1:PORT" of terminal i.
    std::string Port_Name(std::size_t i) const;

    void Request_Stop();
    // Until every terminal has ended (a stop, `once`, a hang-up).
    void Wait();
    void Stop();

    int Sessions(std::size_t i) const;
    int Hang_Ups(std::size_t i) const;

    // Runs f on terminal i while no worker touches it.
    template <class F>
    auto With_Terminal(std::size_t i, F&& f) {
        std::lock_guard<std::mutex> lock(Mutex_Of(i));
        return f(Terminal_At(i));
    }

    // What one terminal takes, beyond its state: its descriptors at most.
    static constexpr int kDescriptorsPerTerminal = 3;

private:
    struct Seat;
    class Worker;
    std::mutex& Mutex_Of(std::size_t i);
    Terminal& Terminal_At(std::size_t i);

    FleetOptions options_;
    std::mutex idle_mutex_;  // the terminals' until workers take them
    std::vector<std::unique_ptr<Seat>> seats_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vek::sim
