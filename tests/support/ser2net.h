// A real serial device server for end-to-end tests: Debian's ser2net (4.x,
// YAML configuration) started with a generated configuration that bridges
// one loopback TCP port to a pseudo-terminal, raw or with RFC 2217, and
// stopped by its process id. Tests skip when it is not installed.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <filesystem>

#include "support/loopback.h"

extern char** environ;

namespace vek::test {

inline std::string Ser2net_Program() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return "";
}

// Whether 127.0.0.1:port is in the listening state (read from the kernel's
// table, so no connection is made that the server would serve).
inline bool Listening(unsigned port) {
    std::ifstream in("/proc/net/tcp");
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

class Ser2net {
public:
    // rfc2217: Telnet with the COM port option; otherwise raw.
    Ser2net(const std::string& pty, bool rfc2217) {
        program_ = Ser2net_Program();
        if (program_.empty()) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "vek-ser2net-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        // The free port can be taken by another test before ser2net binds
        // it: then again on another one.
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            Stop();
            ready_ = Try_Start(pty, rfc2217);
        }
    }
    ~Ser2net() {
        Stop();
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    bool Installed() const { return !program_.empty(); }
    bool Ready() const { return ready_; }
    unsigned Port() const { return port_; }
    std::string Log() const {
        std::ifstream in(folder_ + "/ser2net.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    bool Try_Start(const std::string& pty, bool rfc2217) {
        port_ = Free_Loopback_Port();
        const std::string config = folder_ + "/ser2net.yaml";
        std::ofstream(config) << "connection: &term\n"
                              << "  accepter: " << (rfc2217 ? "telnet(rfc2217),tcp(nodelay)," : "tcp(nodelay),")
                              << "127.0.0.1," << port_ << "\n  connector: serialdev," << pty << ",9600n81,local\n"
                              << "  options:\n    chardelay: false\n";
        const std::string pid_file = folder_ + "/ser2net.pid";
        const char* argv[] = {program_.c_str(), "-n", "-c", config.c_str(), "-P", pid_file.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = folder_ + "/ser2net.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        // Until its port listens (read from the kernel's table), or it ends.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!Listening(port_) && std::chrono::steady_clock::now() < give_up) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Listening(port_);
    }

    std::string folder_;
    std::string program_;
    unsigned port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace vek::test
