// A network between the host and the simulated terminals: every byte, in
// each direction, arrives a delay (and a random extra, the jitter) after it
// was sent, as through a device server far away. Bytes keep their order: a
// byte never arrives before one sent ahead of it, however the jitter falls.
//
// The relay listens on the ports the host is given and passes each
// connection on to a terminal's own port (a TcpServer's or a TcpFleet's),
// so the terminals serve as they always do. A connection is passed on one
// delay after the host made it, and its end (the host's close, the
// terminal's) travels as a byte would: behind the bytes before it. One
// thread serves every port.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "serving_thread.h"

namespace vek::sim {

struct DelayOptions {
    std::int64_t delay_ns = 0;   // each direction
    std::int64_t jitter_ns = 0;  // up to this much more, drawn for every piece read
    std::uint64_t seed = 0;      // 0: a seed of the system's
    bool Any() const { return delay_ns > 0 || jitter_ns > 0; }
};

// The longest delay and jitter, each: 10 s.
inline constexpr std::int64_t kMaxDelayNs = 10000000000;

// "MS" or "MS:JITTER_MS", milliseconds with up to three decimals, 0 to
// 10000 each ("2.5", "25:5").
bool Parse_Delay(const std::string& text, DelayOptions* out, std::string* error);

class DelayRelay {
public:
    explicit DelayRelay(DelayOptions options);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // Listens on 127.0.0.1 for n terminals: ports first_port, first_port +
    // 1, ... (0: free ports the system picks). Connections wait in the
    // queue until Start.
    bool Listen(std::uint16_t first_port, std::size_t n, std::string* error);
    // Starts relaying the connections of port i to 127.0.0.1:inner[i].
    bool Start(const std::vector<std::uint16_t>& inner, std::string* error);

    std::size_t Size() const;
    std::uint16_t Port(std::size_t i) const;
    // "socket://127.0.0.1:PORT" of port i.
    std::string Port_Name(std::size_t i) const;

    // Takes no more connections and returns once every connection has
    // passed on what it holds and closed, or after bound_ns.
    void Finish(std::int64_t bound_ns);
    void Request_Stop();
    void Stop();

    // A port takes its listener, and a host connection and the one passed on
    // for each host it serves (one, and one more being turned away).
    static constexpr int kDescriptorsPerTerminal = 5;

private:
    struct Route;
    struct Pair;
    struct Direction;
    struct Endpoint;
    void Run();
    void Take(Route& r);
    void Connect(Pair& p, std::int64_t now);
    void Refused(Pair& p, std::int64_t now);
    void Event(Endpoint& e, std::uint32_t events);
    void Read(Pair& p, bool from_host);
    void Pass_Due(Pair& p, std::int64_t now);
    void Flush(Pair& p, bool to_host);
    void Watch(Pair& p);
    void Watch_Fd(Endpoint& e, int fd, std::uint32_t want);
    void Drop(Endpoint& e, int fd);
    bool Done(const Pair& p) const;
    // Something of p (or r's listener, with no p) is due at `at`.
    void At(std::int64_t at, Pair* p, Route* r);
    // After p was worked on: watched for what it waits for, or done.
    void Settle(Pair& p);
    // Done pairs go once no timer names them.
    void Bury();

    struct Timer {
        std::int64_t at;
        Pair* pair;
        Route* route;
        bool operator>(const Timer& o) const { return at > o.at; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::vector<Pair*> doomed_;
    std::size_t pairs_ = 0;

    DelayOptions options_;
    std::uint64_t random_;
    std::vector<std::unique_ptr<Route>> routes_;
    int epoll_ = -1;
    std::atomic<bool> finishing_{false};
    std::atomic<std::int64_t> finish_by_{0};
    ServingThread serving_;  // last: joined before the rest goes
};

}  // namespace vek::sim
