#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <random>

#include "line_clock.h"

namespace vek::sim {
namespace {

constexpr std::size_t kReadSize = 65536;
// A side that has this much waiting for the other is not read until the
// other has taken some: a host far away has its TCP window, too.
constexpr std::size_t kMostHeld = 1 << 20;
// Out of descriptors: try the next connection after this long, instead of
// spinning on a listener that stays readable.
constexpr std::int64_t kRetryNs = 100000000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

// Milliseconds with up to three decimals, at most kMaxDelayNs.
bool Parse_Ms(const std::string& text, std::int64_t* ns) {
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 5 || (dot != std::string::npos && (part.empty() || part.size() > 3))) {
        return false;
    }
    std::int64_t us = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return false;
        us = us * 10 + (c - '0');
    }
    us *= 1000;
    std::int64_t scale = 100;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        us += (c - '0') * scale;
        scale /= 10;
    }
    if (us * 1000 > kMaxDelayNs) return false;
    *ns = us * 1000;
    return true;
}

}  // namespace

bool Parse_Delay(const std::string& text, DelayOptions* out, std::string* error) {
    const std::size_t colon = text.find(':');
    DelayOptions d;
    const bool ok = Parse_Ms(text.substr(0, colon), &d.delay_ns) &&
                    (colon == std::string::npos || Parse_Ms(text.substr(colon + 1), &d.jitter_ns));
    if (!ok) {
        if (error) {
            *error = "bad delay '" + text +
                     "'; MS or MS:JITTER_MS, each 0 to 10000 ms with up to 3 decimals (e.g. 25, 2.5, 25:5)";
        }
        return false;
    }
    if (out) {
        out->delay_ns = d.delay_ns;
        out->jitter_ns = d.jitter_ns;
    }
    return true;
}

struct DelayRelay::Endpoint {
    Route* route = nullptr;
    Pair* pair = nullptr;  // null: the route's listener
    bool host = false;     // a pair's host side (else the terminal's)
    bool registered = false;
    bool dropped = false;  // out of the epoll set for good
    std::uint32_t events = 0;
};

// One way of a connection: what was read, each piece with the time it
// arrives, then what has arrived and the receiver has not taken yet.
struct DelayRelay::Direction {
    struct Piece {
        std::int64_t due;
        std::vector<std::uint8_t> bytes;
        bool end;  // the sender's close
    };
    std::deque<Piece> pieces;
    std::vector<std::uint8_t> out;
    std::size_t out_at = 0;
    std::size_t held = 0;  // bytes in pieces and out
    std::int64_t last_due = 0;
    bool source_ended = false;  // the sender's close was read
    bool end_arrived = false;   // and has arrived: passed on once out is taken
    bool closed = false;        // the close passed on, or the receiver gone
    bool Pending() const { return out_at < out.size(); }
    void Discard() {
        pieces.clear();
        out.clear();
        out_at = 0;
        held = 0;
    }
};

struct DelayRelay::Pair {
    explicit Pair(Route* r) {
        host_end.route = inner_end.route = r;
        host_end.pair = inner_end.pair = this;
        host_end.host = true;
    }
    ~Pair() {
        Close_Fd(host);
        Close_Fd(inner);
    }
    int host = -1;
    int inner = -1;
    bool connecting = false;
    bool connected = false;
    bool doomed = false;
    int timers = 0;  // timers that name it
    std::int64_t connect_at = 0;
    Direction up;    // host to terminal
    Direction down;  // terminal to host
    Endpoint host_end, inner_end;
};

struct DelayRelay::Route {
    Route() { listen_end.route = this; }
    ~Route() { Close_Fd(listen); }
    int listen = -1;
    std::uint16_t port = 0;
    std::uint16_t inner = 0;
    Endpoint listen_end;
    std::int64_t accept_again_at = 0;
    std::vector<std::unique_ptr<Pair>> pairs;
};

namespace {
constexpr std::uint64_t kWakeTag = 0;  // the wake pipe; every other tag is an Endpoint's address
}  // namespace

DelayRelay::DelayRelay(DelayOptions options) : options_(options) {
    random_ = options_.seed != 0 ? options_.seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) | 1;
}

DelayRelay::~DelayRelay() {
    Stop();
    Close_Fd(epoll_);
}

std::size_t DelayRelay::Size() const { return routes_.size(); }

std::uint16_t DelayRelay::Port(std::size_t i) const { return routes_.at(i)->port; }

std::string DelayRelay::Port_Name(std::size_t i) const { return "socket://127.0.0.1:" + std::to_string(Port(i)); }

bool DelayRelay::Listen(std::uint16_t first_port, std::size_t n, std::string* error) {
    if (first_port != 0 && first_port + n - 1 > 65535) {
        if (error) {
            *error = "ports " + std::to_string(first_port) + " to " + std::to_string(first_port + n - 1) +
                     " go past 65535";
        }
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto r = std::make_unique<Route>();
        const std::uint16_t port = first_port == 0 ? 0 : static_cast<std::uint16_t>(first_port + i);
        r->listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (r->listen < 0) return Fail(error, "socket");
        const int one = 1;
        (void)::setsockopt(r->listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(r->listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(r->listen, 16) != 0 ||
            ::getsockname(r->listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return Fail(error, "bind 127.0.0.1:" + std::to_string(port));
        }
        r->port = ntohs(a.sin_port);
        routes_.push_back(std::move(r));
    }
    return true;
}

bool DelayRelay::Start(const std::vector<std::uint16_t>& inner, std::string* error) {
    if (serving_.Started()) {
        if (error) *error = "already started";
        return false;
    }
    if (inner.size() != routes_.size()) {
        if (error) *error = "one terminal port for each port listened on";
        return false;
    }
    for (std::size_t i = 0; i < inner.size(); ++i) routes_[i]->inner = inner[i];
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0 || !serving_.Prepare()) return Fail(error, "epoll");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, serving_.Wake_Fd(), &ev) != 0) return Fail(error, "epoll");
    serving_.Start([this] { Run(); });
    return true;
}

void DelayRelay::Finish(std::int64_t bound_ns) {
    if (!finishing_) {  // a stop asked for already stands
        finish_by_ = Now_Ns() + bound_ns;
        finishing_ = true;
    }
    serving_.Request_Stop();  // a wake-up: the loop sees finishing_
    serving_.Wait();
}

void DelayRelay::Request_Stop() {
    finish_by_ = 0;
    finishing_ = true;
    serving_.Request_Stop();
}

void DelayRelay::Stop() {
    Request_Stop();
    serving_.Stop();
}

void DelayRelay::Watch_Fd(Endpoint& e, int fd, std::uint32_t want) {
    if (fd < 0 || e.dropped) return;
    if (e.registered && e.events == want) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &e;
    if (::epoll_ctl(epoll_, e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
        e.registered = true;
        e.events = want;
    }
}

void DelayRelay::Drop(Endpoint& e, int fd) {
    if (e.registered && fd >= 0) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    e.registered = false;
    e.dropped = true;
}

void DelayRelay::Watch(Pair& p) {
    std::uint32_t host = 0;
    if (!p.up.source_ended && p.up.held < kMostHeld) host |= EPOLLIN;
    if (p.down.Pending() && !p.down.closed) host |= EPOLLOUT;
    Watch_Fd(p.host_end, p.host, host);
    std::uint32_t inner = 0;
    if (p.connecting) {
        inner = EPOLLOUT;
    } else if (p.connected) {
        if (!p.down.source_ended && p.down.held < kMostHeld) inner |= EPOLLIN;
        if (p.up.Pending() && !p.up.closed) inner |= EPOLLOUT;
    }
    Watch_Fd(p.inner_end, p.inner, inner);
}

void DelayRelay::Take(Route& r) {
    for (;;) {
        const int fd = ::accept4(r.listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                r.accept_again_at = Now_Ns() + kRetryNs;
                At(r.accept_again_at, nullptr, &r);
                Watch_Fd(r.listen_end, r.listen, 0);
            }
            return;
        }
        const int one = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto p = std::make_unique<Pair>(&r);
        p->host = fd;
        // The connection reaches the terminal's side one delay later, behind
        // whatever the last host's close still has on its way.
        p->connect_at = Now_Ns() + options_.delay_ns;
        At(p->connect_at, p.get(), &r);
        ++pairs_;
        Settle(*p);
        r.pairs.push_back(std::move(p));
    }
}

void DelayRelay::Refused(Pair& p, std::int64_t now) {
    // The terminal's port is closed (it hung up, or served its one
    // session): the host finds its connection closed, and later hosts the
    // port, as without the relay.
    p.connecting = false;
    p.up.closed = true;
    p.up.Discard();
    p.down.last_due = std::max(now + options_.delay_ns, p.down.last_due);
    p.down.pieces.push_back(Direction::Piece{p.down.last_due, {}, true});
    At(p.down.last_due, &p, p.host_end.route);
    p.down.source_ended = true;
    Drop(p.inner_end, p.inner);
    Route& r = *p.host_end.route;
    Drop(r.listen_end, r.listen);
    Close_Fd(r.listen);
}

void DelayRelay::Connect(Pair& p, std::int64_t now) {
    p.inner = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (p.inner < 0) {
        p.connect_at = now + kRetryNs;
        At(p.connect_at, &p, p.host_end.route);
        return;
    }
    const int one = 1;
    (void)::setsockopt(p.inner, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.host_end.route->inner);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p.inner, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        p.connected = true;
        Flush(p, false);
    } else if (errno == EINPROGRESS || errno == EINTR) {
        p.connecting = true;
    } else {
        Refused(p, now);
    }
}

void DelayRelay::Event(Endpoint& e, std::uint32_t ev) {
    if (e.pair == nullptr) {
        if (e.route->listen >= 0) Take(*e.route);
        return;
    }
    Pair& p = *e.pair;
    const int fd = e.host ? p.host : p.inner;
    if (!e.host && p.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            Refused(p, Now_Ns());
            return;
        }
        p.connecting = false;
        p.connected = true;
        Flush(p, false);
        return;
    }
    Direction& from = e.host ? p.up : p.down;
    if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !from.source_ended) Read(p, e.host);
    if ((ev & EPOLLOUT) != 0) Flush(p, !e.host);
    if ((ev & (EPOLLHUP | EPOLLERR)) != 0) {
        // Gone both ways: what was on its way to it is lost, and it is
        // watched no more.
        Direction& to = e.host ? p.down : p.up;
        to.closed = true;
        to.Discard();
        Drop(e, fd);
    }
}

namespace {
void Pass_Close(int fd) { (void)::shutdown(fd, SHUT_WR); }
}  // namespace

void DelayRelay::Flush(Pair& p, bool to_host) {
    Direction& d = to_host ? p.down : p.up;
    const int fd = to_host ? p.host : p.inner;
    if (d.closed) {
        d.Discard();
        return;
    }
    if (!to_host && !p.connected) return;
    while (d.Pending()) {
        const ssize_t w = ::send(fd, d.out.data() + d.out_at, d.out.size() - d.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            d.out_at += static_cast<std::size_t>(w);
            d.held -= static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        d.closed = true;  // the receiver has gone
        d.Discard();
        return;
    }
    d.out.clear();
    d.out_at = 0;
    if (d.end_arrived) {
        Pass_Close(fd);
        d.closed = true;
    }
}

void DelayRelay::Pass_Due(Pair& p, std::int64_t now) {
    for (const bool to_host : {false, true}) {
        Direction& d = to_host ? p.down : p.up;
        bool moved = false;
        while (!d.pieces.empty() && d.pieces.front().due <= now) {
            Direction::Piece& piece = d.pieces.front();
            if (piece.end) {
                d.end_arrived = true;
            } else {
                d.out.insert(d.out.end(), piece.bytes.begin(), piece.bytes.end());
            }
            d.pieces.pop_front();
            moved = true;
        }
        if (moved) Flush(p, to_host);
    }
}

void DelayRelay::Read(Pair& p, bool from_host) {
    Direction& d = from_host ? p.up : p.down;
    const int fd = from_host ? p.host : p.inner;
    std::uint8_t buf[kReadSize];
    while (!d.source_ended && d.held < kMostHeld) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        const std::int64_t now = Now_Ns();
        std::int64_t extra = 0;
        if (n > 0 && options_.jitter_ns > 0) {
            // xorshift64*: cheap, and enough for a spread of delays.
            random_ ^= random_ >> 12;
            random_ ^= random_ << 25;
            random_ ^= random_ >> 27;
            const std::uint64_t r = random_ * 2685821657736338717ull;
            extra = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(options_.jitter_ns + 1));
        }
        // Never before what was sent ahead of it.
        const std::int64_t due = std::max(now + options_.delay_ns + extra, d.last_due);
        d.last_due = due;
        if (n <= 0) {
            // A close, or a broken connection: either way nothing more
            // comes from this side.
            d.pieces.push_back(Direction::Piece{due, {}, true});
            At(due, &p, p.host_end.route);
            d.source_ended = true;
            return;
        }
        d.pieces.push_back(Direction::Piece{due, std::vector<std::uint8_t>(buf, buf + n), false});
        At(due, &p, p.host_end.route);
        d.held += static_cast<std::size_t>(n);
        if (d.closed) d.Discard();  // nobody to take it
    }
}

bool DelayRelay::Done(const Pair& p) const { return p.up.closed && p.down.closed; }

void DelayRelay::At(std::int64_t at, Pair* p, Route* r) {
    timers_.push(Timer{at, p, r});
    if (p != nullptr) ++p->timers;
}

void DelayRelay::Settle(Pair& p) {
    if (p.doomed) return;
    if (!Done(p)) {
        Watch(p);
        return;
    }
    // Out of the epoll set at once: a socket shut both ways reports a
    // hang-up on every wait until it is closed.
    p.doomed = true;
    Drop(p.host_end, p.host);
    Drop(p.inner_end, p.inner);
    doomed_.push_back(&p);
}

void DelayRelay::Bury() {
    for (std::size_t i = 0; i < doomed_.size();) {
        Pair* p = doomed_[i];
        if (p->timers > 0) {
            ++i;
            continue;
        }
        auto& pairs = p->host_end.route->pairs;
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                   [p](const std::unique_ptr<Pair>& q) { return q.get() == p; }),
                    pairs.end());
        --pairs_;
        doomed_[i] = doomed_.back();
        doomed_.pop_back();
    }
}

void DelayRelay::Run() {
    epoll_event events[64];
    bool listening = true;
    for (auto& r : routes_) Watch_Fd(r->listen_end, r->listen, EPOLLIN);
    for (;;) {
        const std::int64_t now = Now_Ns();
        if (finishing_ && listening) {
            // No new hosts; the connections there are go on to their end.
            for (auto& r : routes_) {
                Drop(r->listen_end, r->listen);
                Close_Fd(r->listen);
            }
            listening = false;
        }
        while (!timers_.empty() && timers_.top().at <= now) {
            const Timer t = timers_.top();
            timers_.pop();
            if (t.pair == nullptr) {
                if (t.route->listen >= 0) {
                    t.route->accept_again_at = 0;
                    Watch_Fd(t.route->listen_end, t.route->listen, EPOLLIN);
                }
                continue;
            }
            Pair& p = *t.pair;
            --p.timers;
            if (p.doomed) continue;
            if (p.inner < 0 && p.connect_at <= now) Connect(p, now);
            Pass_Due(p, now);
            Settle(p);
        }
        Bury();
        if (finishing_ && (pairs_ == 0 || now >= finish_by_)) break;

        std::int64_t wake = timers_.empty() ? kNever : timers_.top().at;
        if (finishing_) wake = std::min(wake, finish_by_.load());
        const int n = Epoll_Wait_Until(epoll_, wake, events, 64);
        if (n < 0) break;
        if (n == 0) continue;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                char junk[64];
                while (::read(serving_.Wake_Fd(), junk, sizeof junk) > 0) {
                }
                continue;
            }
            Endpoint& e = *static_cast<Endpoint*>(events[i].data.ptr);
            if (e.pair != nullptr && e.pair->doomed) continue;
            Event(e, events[i].events);
            if (e.pair != nullptr) Settle(*e.pair);
        }
        Bury();
    }
    for (auto& r : routes_) {
        r->pairs.clear();
        Close_Fd(r->listen);
    }
}

}  // namespace vek::sim
