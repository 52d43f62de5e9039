/*
 * Serves many terminals over loopback TCP, one port each, from a few epoll threads. Start opens
 * the listeners and deals the seats out to workers; from then on a seat's connection and buffers
 * are handled by its worker's thread, and the worker's mutex guards the terminal itself. Host
 * bytes go from the socket to the inbox, one at a time into the terminal, and its answer goes
 * through an ActionPlayer to the outbox and back to the socket. Since one thread serves many
 * seats, an answer that must wait for time or room is parked in its seat, and Run_Due or
 * Conn_Event takes it up again.
 */
#include "tcp_fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "line_clock.h"
#include "serving_thread.h"
#include "terminal_line.h"

namespace vek::sim {
namespace {

// Reads errno, so it has to run before any clean-up call that could change it. Returns false so
// that a caller can pass the result straight on.
bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

// As Fail, for a refusal that no system call caused: errno would add nothing true.
bool Refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// How long a hung-up terminal goes on taking what its host still sends, so
// that its last bytes are read before the connection closes.
constexpr std::int64_t kDrainNs = 500000000;

// A tenth of a second between tries while descriptors or socket memory are short.
constexpr std::int64_t kAcceptRetryNs = 100000000;

// Looks at errno, so it is meaningful only right after the call that failed.
bool Out_Of_Descriptors() { return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM; }

// Seat tags are a slot shifted left by one plus a low bit, so no real slot reaches this value.
constexpr std::uint64_t kWakeTag = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// One terminal with its listener, its current connection and all that must survive between two
// events. Workers keep plain pointers to seats, so a seat must stay at its address while they run.
struct TcpFleet::Seat {
    Seat(Terminal terminal, std::size_t i) : line(std::move(terminal)), index(i), clock(line.Format().Char_Time_Ns()) {}
    ~Seat() {
        Close_Fd(conn);
        Close_Fd(listen);
    }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;

    TerminalLine line;
    std::size_t index;
    std::size_t slot = 0;  // its place among its worker's seats
    std::mutex* mutex = nullptr;  // the worker's: held while the terminal changes
    int listen = -1;
    int conn = -1;
    std::uint16_t port = 0;
    LineClock clock;
    // The answer being played, and the step it waits for (time or room to write).
    std::unique_ptr<ActionPlayer> player;
    ActionPlayer::Step step;
    // True while step waits for its time; Next_Wake and Run_Due read step only then. An answer
    // waiting for room has this false and a non-empty outbox instead.
    bool timed = false;
    // Host bytes read but not yet fed: they wait while an answer plays.
    std::vector<std::uint8_t> inbox;
    std::size_t inbox_at = 0;
    // Bytes handed over that the socket had no room for yet.
    std::vector<std::uint8_t> outbox;
    std::size_t outbox_at = 0;
    // Set by the first bytes received on a connection; with options.once it decides whether
    // closing ends the seat.
    bool talked = false;
    bool draining = false;  // hung up: taking the host's last bytes
    std::int64_t drain_until = 0;
    bool ended = false;
    // Out of descriptors: the waiting host is taken once some are free again
    // (a listener that stays readable would otherwise spin the worker).
    std::int64_t accept_again_at = 0;
    // The masks last registered with epoll, which let Watch_Fd skip calls that would change
    // nothing.
    std::uint32_t listen_events = 0, conn_events = 0;
    bool listen_watched = false, conn_watched = false;
    // Atomic because Sessions and Hang_Ups read them from other threads without the mutex.
    std::atomic<int> sessions{0};
    std::atomic<int> hang_ups{0};
};

// One thread with its epoll set and the seats dealt to it. The options are held by reference, so
// the fleet's copy has to outlive the worker.
class TcpFleet::Worker {
public:
    Worker(const FleetOptions& options, std::int64_t start_ns) : options_(options), start_ns_(start_ns) {}
    ~Worker() {
        // The thread waits on epoll_, so it must be joined before the set is closed.
        serving.Stop();
        Close_Fd(epoll_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Puts the wake pipe into the same set as the sockets, so that one wait covers both traffic
    // and a stop.
    bool Prepare() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0 || !serving.Prepare()) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, serving.Wake_Fd(), &ev) == 0;
    }
    void Start() {
        serving.Start([this] { Run(); });
    }

    std::vector<Seat*> seats;
    std::mutex mutex;
    ServingThread serving;  // last: joined before the rest goes

private:
    void Run();
    void Run_Due();
    std::int64_t Next_Wake() const;
    void Watch(Seat& s);
    void Watch_Fd(int fd, std::uint64_t tag, std::uint32_t want, std::uint32_t& have, bool& watched);
    void Listen_Event(Seat& s);
    void Accept_Later(Seat& s);
    void Conn_Event(Seat& s, std::uint32_t events);
    void Feed_Inbox(Seat& s);
    bool Play_On(Seat& s);  // true: the answer is over (or the session), go on feeding
    void Resume(Seat& s);
    bool Deliver(Seat& s);
    bool Flush(Seat& s);  // false: the connection broke
    void End_Session(Seat& s);
    void Hang_Up(Seat& s);
    void Finish_Drain(Seat& s);
    void End_Seat(Seat& s);
    void Trace(Seat& s, bool from_host, std::uint8_t b, bool parity_error);

    const FleetOptions& options_;
    std::int64_t start_ns_;
    int epoll_ = -1;
};

// Runs on the worker's thread and outside its mutex, so callbacks from different workers can
// overlap. Times count from start_ns_, which the workers share, and can be compared across
// terminals.
void TcpFleet::Worker::Trace(Seat& s, bool from_host, std::uint8_t b, bool parity_error) {
    if (!options_.trace) return;
    options_.trace(s.index, TraceByte{from_host, b, parity_error, Now_Ns() - start_ns_,
                                      from_host ? Parity::None : Parity::Unknown});
}

void TcpFleet::Worker::Watch_Fd(int fd, std::uint64_t tag, std::uint32_t want, std::uint32_t& have, bool& watched) {
    if (fd < 0) {
        watched = false;  // closing took it out of the set
        return;
    }
    if (watched && have == want) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = tag;
    // The new mask is noted only on success, so a failed call is tried again at the next Watch.
    if (::epoll_ctl(epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
        watched = true;
        have = want;
    }
}

// Derives both masks from the seat's state, so it has to be called after each change of that
// state. Slot 3 gets tag 6 for its listener and 7 for its connection.
void TcpFleet::Worker::Watch(Seat& s) {
    // While an answer plays (or a hung-up line drains) the host's further
    // bytes and connections wait, as they would behind a blocking server.
    const bool busy = s.player != nullptr || s.draining || s.inbox_at < s.inbox.size();
    const std::uint64_t tag = static_cast<std::uint64_t>(s.slot) << 1;
    const bool take = !busy && s.accept_again_at == 0;
    Watch_Fd(s.listen, tag, take ? static_cast<std::uint32_t>(EPOLLIN) : 0u, s.listen_events, s.listen_watched);
    std::uint32_t conn = EPOLLIN;
    // With bytes still to send, only room matters: reading on would take in host bytes ahead of
    // the rest of the answer.
    if (s.outbox_at < s.outbox.size()) {
        conn = EPOLLOUT;
    } else if (busy && !s.draining) {
        conn = 0;
    }
    Watch_Fd(s.conn, tag | 1, conn, s.conn_events, s.conn_watched);
}

// True means the connection still holds, not that all is sent: callers compare outbox_at with the
// size to tell whether the socket was full.
bool TcpFleet::Worker::Flush(Seat& s) {
    while (s.outbox_at < s.outbox.size()) {
        const ssize_t w = ::send(s.conn, s.outbox.data() + s.outbox_at, s.outbox.size() - s.outbox_at,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            s.outbox_at += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    s.outbox.clear();
    s.outbox_at = 0;
    return true;
}

// Queues the held bytes behind any leftovers and sends what fits. The trace marks them at
// hand-over, even if some still wait in the outbox.
bool TcpFleet::Worker::Deliver(Seat& s) {
    // A parity error cannot be sent as such over TCP: the byte goes as it
    // is, and only the line-timed trace marks it.
    const Handover& held = s.player->Held();
    s.outbox.insert(s.outbox.end(), held.Bytes().begin(), held.Bytes().end());
    for (std::size_t i = 0; i < held.Bytes().size(); ++i) {
        Trace(s, false, held.Bytes()[i], options_.line_time && held.Parity_Error(i));
    }
    return Flush(s);
}

// Plays as far as it can without sleeping. On false the seat is parked, either with timed set or
// with bytes left in the outbox, and Next must not be called until that step is done.
bool TcpFleet::Worker::Play_On(Seat& s) {
    for (;;) {
        const std::int64_t now = Now_Ns();
        const ActionPlayer::Step step = s.player->Next(now);
        switch (step.cue) {
        case ActionPlayer::Cue::Hand_Over:
        case ActionPlayer::Cue::Pause:
            // A step due at 1,000,000 with a spin of 50,000 is parked while now is below 950,000;
            // from there on the spin below covers the rest.
            if (step.at - step.spin > now) {
                s.step = step;
                s.timed = true;
                return false;
            }
            if (step.cue == ActionPlayer::Cue::Pause) break;
            while (Now_Ns() < step.at) {
            }
            if (!Deliver(s)) {
                End_Session(s);
                return true;
            }
            if (s.outbox_at < s.outbox.size()) return false;  // on when there is room
            break;
        case ActionPlayer::Cue::Done:
            s.player.reset();
            return true;
        case ActionPlayer::Cue::Hung_Up:
            s.player.reset();
            Hang_Up(s);
            return true;
        }
    }
}

// Goes on after a parked step is done. Feed_Inbox ends in Watch itself, so the masks are renewed
// on both paths.
void TcpFleet::Worker::Resume(Seat& s) {
    if (Play_On(s)) {
        Feed_Inbox(s);
    } else {
        Watch(s);
    }
}

// Feeds bytes until one draws an answer that has to wait. If the second of three bytes does so,
// inbox_at stays at 2 and the third is fed when Resume comes back here.
void TcpFleet::Worker::Feed_Inbox(Seat& s) {
    while (s.conn >= 0 && !s.draining && s.player == nullptr && s.inbox_at < s.inbox.size()) {
        const std::uint8_t b = s.inbox[s.inbox_at++];
        s.clock.Host_Byte(Now_Ns());
        Trace(s, true, b, false);
        Actions out;
        {
            // Held for the feeding alone, not while the answer is played, so that others can reach
            // the terminal between bytes.
            std::lock_guard<std::mutex> lock(mutex);
            s.line.Feed(b, Parity::None, out);
        }
        if (out.empty()) continue;
        s.player = std::make_unique<ActionPlayer>(std::move(out), options_.line_time ? &s.clock : nullptr, Now_Ns());
        // On true the answer or the session is over, and the loop condition tells which: a closed
        // or draining connection stops the feeding.
        if (!Play_On(s)) break;
    }
    if (s.inbox_at >= s.inbox.size()) {
        s.inbox.clear();
        s.inbox_at = 0;
    }
    Watch(s);
}

// Drops everything tied to the connection, unplayed answer included, and leaves the listener open
// for the next host unless the seat ends here.
void TcpFleet::Worker::End_Session(Seat& s) {
    Close_Fd(s.conn);
    s.conn_watched = false;
    s.player.reset();
    s.timed = false;
    s.inbox.clear();
    s.inbox_at = 0;
    s.outbox.clear();
    s.outbox_at = 0;
    // A connect and close without a word (a settings test) is no session.
    if (options_.once && s.talked) {
        End_Seat(s);
        return;
    }
    Watch(s);
}

void TcpFleet::Worker::Hang_Up(Seat& s) {
    // The bytes let out before the hang-up must reach the host: closing with
    // its bytes unread would reset the connection and could drop them. End
    // our side, then take what it still sends.
    ++s.hang_ups;
    // Host bytes not yet fed are dropped: a terminal that has hung up no longer answers them.
    s.timed = false;
    s.inbox.clear();
    s.inbox_at = 0;
    ::shutdown(s.conn, SHUT_WR);
    s.draining = true;
    s.drain_until = Now_Ns() + kDrainNs;
    Watch(s);
}

void TcpFleet::Worker::Finish_Drain(Seat& s) {
    // A hung-up terminal is a dead line: its serving ends, and the closed
    // port tells later hosts so. The others go on.
    s.draining = false;
    End_Seat(s);
}

// Final for the seat: nothing opens its listener again. Once all seats of a worker have ended, Run
// returns.
void TcpFleet::Worker::End_Seat(Seat& s) {
    s.ended = true;
    s.player.reset();
    s.timed = false;
    s.draining = false;
    Close_Fd(s.conn);
    Close_Fd(s.listen);
    s.conn_watched = s.listen_watched = false;
}

// A non-zero accept_again_at makes Watch mute the listener; Run_Due clears it when the time has
// come.
void TcpFleet::Worker::Accept_Later(Seat& s) {
    s.accept_again_at = Now_Ns() + kAcceptRetryNs;
    Watch(s);
}

void TcpFleet::Worker::Listen_Event(Seat& s) {
    // An earlier event of the same batch may have changed the seat since epoll reported this one,
    // so its state is checked again.
    if (s.ended || s.listen < 0 || s.player != nullptr || s.draining) return;
    if (s.conn >= 0) {
        // A host that closed and connected again at once: its new
        // connection is the next session, once this one's end is read.
        std::uint8_t peek = 0;
        // Peeking leaves waiting bytes in place. 0 means the host has closed; a byte, or an error
        // such as EAGAIN, means the present connection keeps its seat.
        if (::recv(s.conn, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            End_Session(s);
            if (s.ended) return;
        } else {
            // One host at a time: a second connection is told so and
            // turned away, as by a single terminal's server.
            int other = ::accept4(s.listen, nullptr, nullptr, SOCK_CLOEXEC);
            // Tested before Turn_Away, whose own calls may change errno. Turn_Away takes the -1 of
            // a failed accept as nothing to do.
            if (other < 0 && Out_Of_Descriptors()) Accept_Later(s);
            Turn_Away(other);
            return;
        }
    }
    s.conn = ::accept4(s.listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s.conn < 0) {
        if (Out_Of_Descriptors()) Accept_Later(s);
        return;
    }
    // A new descriptor has to be added to the set, not modified, even if it has the old one's
    // number.
    s.conn_watched = false;
    // Counts each connection given the seat, also one that closes without sending; those turned
    // away are not counted.
    ++s.sessions;
    {
        std::lock_guard<std::mutex> lock(mutex);
        s.line.Reset_Line();
    }
    const int one = 1;
    (void)::setsockopt(s.conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A fresh clock, so that line time reserved for the last host does not delay this one.
    s.clock = LineClock(s.line.Format().Char_Time_Ns());
    s.talked = false;
    Watch(s);
}

// Handles one of three states, in this order: draining, bytes waiting for room, or idle and ready
// to read.
void TcpFleet::Worker::Conn_Event(Seat& s, std::uint32_t events) {
    if (s.conn < 0) return;
    if (s.draining) {
        std::uint8_t junk[256];
        for (;;) {
            const ssize_t n = ::recv(s.conn, junk, sizeof junk, MSG_DONTWAIT);
            if (n > 0) {
                // The drain time runs from the last bytes received, not from the hang-up. The end
                // of the host's stream or an error finishes it sooner.
                s.drain_until = Now_Ns() + kDrainNs;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            Finish_Drain(s);
            return;
        }
    }
    if (s.outbox_at < s.outbox.size()) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        if (!Flush(s)) {
            End_Session(s);
            return;
        }
        if (s.outbox_at < s.outbox.size()) return;
        // The hand-over that had filled the socket is now complete, so the player may take its
        // next step.
        Resume(s);
        return;
    }
    if (s.player != nullptr || (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    std::uint8_t buf[512];
    // One read per event is enough: the set is level-triggered, so whatever exceeds 512 bytes is
    // reported again.
    const ssize_t n = ::recv(s.conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the host closed (or the connection broke)
        End_Session(s);
        return;
    }
    s.talked = true;
    s.inbox.insert(s.inbox.end(), buf, buf + n);
    Feed_Inbox(s);
}

// The earliest moment at which a seat needs attention without an event. The maximum stands for
// none, which Epoll_Wait_Until takes as no deadline.
std::int64_t TcpFleet::Worker::Next_Wake() const {
    std::int64_t wake = std::numeric_limits<std::int64_t>::max();
    for (const Seat* s : seats) {
        if (s->timed) wake = std::min(wake, s->step.at - s->step.spin);
        if (s->draining) wake = std::min(wake, s->drain_until);
        if (s->accept_again_at != 0) wake = std::min(wake, s->accept_again_at);
    }
    return wake;
}

// Does what the clock alone calls for: ends drains, reopens muted listeners and carries out the
// steps that are due.
void TcpFleet::Worker::Run_Due() {
    const std::int64_t now = Now_Ns();
    std::vector<Seat*> due;
    for (Seat* s : seats) {
        if (s->draining && s->drain_until <= now) Finish_Drain(*s);
        if (s->accept_again_at != 0 && s->accept_again_at <= now) {
            s->accept_again_at = 0;
            Watch(*s);
        }
        if (s->timed && s->step.at - s->step.spin <= now) due.push_back(s);
    }
    // The earliest first, so that one terminal's spin does not make a
    // sooner one late.
    std::sort(due.begin(), due.end(), [](const Seat* a, const Seat* b) { return a->step.at < b->step.at; });
    for (Seat* s : due) {
        // Cleared first, since Resume may park the seat again with a new step and set it anew.
        s->timed = false;
        if (s->step.cue == ActionPlayer::Cue::Hand_Over) {
            while (Now_Ns() < s->step.at) {
            }
            if (!Deliver(*s)) {
                End_Session(*s);
                continue;
            }
            if (s->outbox_at < s->outbox.size()) {
                // Not resumed yet: the step is done only when the rest is sent, and Conn_Event
                // resumes it then.
                Watch(*s);
                continue;
            }
        }
        Resume(*s);
    }
}

void TcpFleet::Worker::Run() {
    if (options_.line_time) Fine_Timer_Slack();
    for (Seat* s : seats) Watch(*s);
    epoll_event events[64];
    bool stop = false;
    while (!stop) {
        // Checked on each round because seats end one by one; leaving the loop here is what lets
        // Wait return without a stop.
        const bool all_ended = std::all_of(seats.begin(), seats.end(), [](const Seat* s) { return s->ended; });
        if (all_ended) break;
        Run_Due();
        const std::int64_t wake = Next_Wake();
        const int n = Epoll_Wait_Until(epoll_, wake, events, 64);
        if (n < 0) break;
        // Time ran out or a signal came: the next round's Run_Due finds whatever is due.
        if (n == 0) continue;
        for (int i = 0; i < n && !stop; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                stop = true;
                break;
            }
            // The slot in the tag indexes seats directly, so the vector must not change while the
            // thread runs.
            Seat& s = *seats[static_cast<std::size_t>(tag >> 1)];
            if (tag & 1) {
                Conn_Event(s, events[i].events);
            } else {
                Listen_Event(s);
            }
        }
    }
    // Serving has ended: the ports close, as a single terminal's does.
    for (Seat* s : seats) {
        Close_Fd(s->conn);
        Close_Fd(s->listen);
    }
}

TcpFleet::TcpFleet(std::vector<Terminal> terminals, FleetOptions options) : options_(std::move(options)) {
    seats_.reserve(terminals.size());
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        seats_.push_back(std::make_unique<Seat>(std::move(terminals[i]), i));
        // A stand-by until Start assigns the worker's mutex, so that Mutex_Of is valid before
        // serving too. A reference taken before Start is not the one that guards the terminal
        // afterwards.
        seats_.back()->mutex = &idle_mutex_;
    }
}

// Joins the threads while the seats and options they use still exist.
TcpFleet::~TcpFleet() { Stop(); }

std::size_t TcpFleet::Size() const { return seats_.size(); }

std::uint16_t TcpFleet::Port(std::size_t i) const { return seats_.at(i)->port; }

std::string TcpFleet::Port_Name(std::size_t i) const { return "socket://127.0.0.1:" + std::to_string(Port(i)); }

int TcpFleet::Sessions(std::size_t i) const { return seats_.at(i)->sessions; }

int TcpFleet::Hang_Ups(std::size_t i) const { return seats_.at(i)->hang_ups; }

std::mutex& TcpFleet::Mutex_Of(std::size_t i) { return *seats_.at(i)->mutex; }

// While serving, hold Mutex_Of(i) around any use of the result: the worker feeds the terminal
// under that mutex.
Terminal& TcpFleet::Terminal_At(std::size_t i) { return seats_.at(i)->line.At(0); }

// Opens every port and prepares every worker before the first thread starts, so a failure can be
// undone without stopping anything. Stop leaves workers_ filled, so a fleet that has served cannot
// be started again; a failed start can be retried.
bool TcpFleet::Start(std::uint16_t first_port, std::string* error) {
    if (!workers_.empty()) return Refuse(error, "already started");
    if (seats_.empty()) return Refuse(error, "no terminals");
    // Six terminals from 65530 end at 65535 and pass; a seventh would need 65536. The empty fleet
    // is refused above, so size() - 1 cannot wrap.
    if (first_port != 0 && first_port + seats_.size() - 1 > 65535) {
        return Refuse(error, "ports " + std::to_string(first_port) + " to " +
                                 std::to_string(first_port + seats_.size() - 1) + " go past 65535");
    }
    const auto close_all = [this] {
        for (auto& s : seats_) Close_Fd(s->listen);
    };
    for (std::size_t i = 0; i < seats_.size(); ++i) {
        Seat& s = *seats_[i];
        const std::uint16_t port = first_port == 0 ? 0 : static_cast<std::uint16_t>(first_port + i);
        s.listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s.listen < 0) {
            // The message is made before close_all, which could change errno.
            const bool ok = Fail(error, "terminal " + std::to_string(i) + ": socket");
            close_all();
            return ok;
        }
        const int one = 1;
        (void)::setsockopt(s.listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(s.listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.listen, 4) != 0 ||
            ::getsockname(s.listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            const bool ok = Fail(error, "bind 127.0.0.1:" + std::to_string(port));
            close_all();
            return ok;
        }
        // Read back from the socket, since with port 0 the system has picked the number.
        s.port = ntohs(a.sin_port);
    }
    unsigned count = options_.workers;
    if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    count = static_cast<unsigned>(std::min<std::size_t>(count, seats_.size()));
    const std::int64_t start_ns = Now_Ns();
    for (unsigned w = 0; w < count; ++w) {
        workers_.push_back(std::make_unique<Worker>(options_, start_ns));
        if (!workers_.back()->Prepare()) {
            const bool ok = Fail(error, "epoll");
            workers_.clear();
            close_all();
            return ok;
        }
    }
    // Dealt in turn: with five seats and two workers, the first gets 0, 2 and 4, and seat 4 has
    // slot 2. The slot must match the place in w.seats, as event tags are resolved by it.
    for (std::size_t i = 0; i < seats_.size(); ++i) {
        Worker& w = *workers_[i % count];
        seats_[i]->slot = w.seats.size();
        seats_[i]->mutex = &w.mutex;
        w.seats.push_back(seats_[i].get());
    }
    // Only now, since the threads read seats and slots without a lock.
    for (auto& w : workers_) w->Start();
    return true;
}

void TcpFleet::Request_Stop() {
    for (auto& w : workers_) w->serving.Request_Stop();
}

void TcpFleet::Wait() {
    for (auto& w : workers_) w->serving.Wait();
}

// Asks all workers first and joins afterwards, so that they wind down side by side instead of one
// after another.
void TcpFleet::Stop() {
    for (auto& w : workers_) w->serving.Request_Stop();
    for (auto& w : workers_) w->serving.Stop();
}

}  // namespace vek::sim
