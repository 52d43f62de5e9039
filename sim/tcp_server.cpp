#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "line_clock.h"
#include "serving_thread.h"

namespace vek::sim {
namespace {

bool Fail(std::string* error, const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    return false;
}

}  // namespace

TcpServer::TcpServer(TerminalLine line, PtyOptions options) : line_(std::move(line)), options_(std::move(options)) {}

TcpServer::~TcpServer() {
    Stop();
    Close_Fd(listen_);
}

bool TcpServer::Start(std::uint16_t port, std::string* error) {
    if (serving_.Started()) return Fail(error, "already started");
    if (line_.Is_Multi_Drop()) {
        errno = EINVAL;
        return Fail(error, "a multi-drop line needs parity, which TCP does not carry");
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return Fail(error, "socket");
    const int one = 1;
    (void)::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
        const bool ok = Fail(error, "bind 127.0.0.1");
        Close_Fd(listen_);
        return ok;
    }
    socklen_t len = sizeof a;
    if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        Close_Fd(listen_);
        return Fail(error, "getsockname");
    }
    port_ = ntohs(a.sin_port);
    if (!serving_.Prepare()) {
        Close_Fd(listen_);
        return Fail(error, "pipe");
    }
    start_ns_ = Now_Ns();
    serving_.Start([this] { Run(); });
    return true;
}

std::string TcpServer::Port_Name() const { return "socket://127.0.0.1:" + std::to_string(port_); }

void TcpServer::Request_Stop() { serving_.Request_Stop(); }

void TcpServer::Stop() { serving_.Stop(); }

void TcpServer::Wait() { serving_.Wait(); }

bool TcpServer::Send(int conn, const std::uint8_t* bytes, std::size_t n) {
    return Write_All(conn, bytes, n, serving_.Wake_Fd(), true);
}

bool TcpServer::Perform(int conn, const Actions& actions, LineClock& clock, bool* hung_up) {
    // A parity error cannot be sent as such over TCP: the byte goes as it
    // is, and only the line-timed trace marks it.
    const auto deliver = [this, conn](const Handover& held) {
        if (!Send(conn, held.Bytes().data(), held.Bytes().size())) return false;
        if (options_.trace) {
            for (std::size_t i = 0; i < held.Bytes().size(); ++i) {
                options_.trace(TraceByte{false, held.Bytes()[i], options_.line_time && held.Parity_Error(i),
                                         Now_Ns() - start_ns_, Parity::Unknown});
            }
        }
        return true;
    };
    switch (Play_Actions(actions, options_.line_time ? &clock : nullptr, serving_.Wake_Fd(), deliver)) {
    case Played::Done:
        return true;
    case Played::Stopped:
        return false;
    case Played::Hung_Up:
        *hung_up = true;
        ++hang_ups_;
        return true;
    }
    return false;
}

bool TcpServer::Serve(int conn, bool* talked) {
    ++sessions_;
    {
        std::lock_guard<std::mutex> lock(terminal_mutex_);
        line_.Reset_Line();
    }
    const int one = 1;
    (void)::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    LineClock clock(line_.Format().Char_Time_Ns());
    std::uint8_t buf[512];
    for (;;) {
        pollfd p[3] = {{conn, POLLIN, 0}, {serving_.Wake_Fd(), POLLIN, 0}, {listen_, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents) return false;
        if (p[2].revents & POLLIN) {
            // A host that closed and connected again at once: its new
            // connection is the next session, once this one's end is read.
            std::uint8_t peek = 0;
            if (::recv(conn, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return true;
            // One host at a time: a second connection is told so and
            // turned away, as a device server whose port is in use does.
            int other = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            Turn_Away(other);
        }
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // the host closed (or the connection broke)
        *talked = true;
        for (ssize_t i = 0; i < n; ++i) {
            const std::int64_t now = Now_Ns();
            clock.Host_Byte(now);
            if (options_.trace) options_.trace(TraceByte{true, buf[i], false, now - start_ns_, Parity::None});
            Actions out;
            {
                std::lock_guard<std::mutex> lock(terminal_mutex_);
                line_.Feed(buf[i], Parity::None, out);
            }
            bool hung_up = false;
            if (!Perform(conn, out, clock, &hung_up)) return true;
            if (hung_up) return true;
        }
    }
}

void TcpServer::Run() {
    bool go = true;
    while (go) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {serving_.Wake_Fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if ((p[0].revents & POLLIN) == 0) continue;
        int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        bool talked = false;
        const int hang_ups = hang_ups_;
        go = Serve(conn, &talked);
        if (hang_ups_ != hang_ups) {
            // The bytes let out before the hang-up must reach the host:
            // closing with its bytes unread would reset the connection and
            // could drop them. End our side, then take what it still sends.
            ::shutdown(conn, SHUT_WR);
            std::uint8_t junk[256];
            pollfd p{conn, POLLIN, 0};
            while (::poll(&p, 1, 500) == 1 && ::recv(conn, junk, sizeof junk, 0) > 0) {
            }
        }
        Close_Fd(conn);
        // A connect and close without a word (a settings test) is no session.
        if (options_.once && talked) go = false;
        // A hung-up terminal is a dead line, as on a pty: serving ends, and
        // the closed port tells later hosts so.
        if (hang_ups_ > 0) go = false;
    }
    Close_Fd(listen_);
}

}  // namespace vek::sim
