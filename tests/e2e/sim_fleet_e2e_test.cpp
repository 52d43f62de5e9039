// vek-sim --count: many terminals from one process, each reached by the
// library (one after another: the library holds one link) or by raw sockets
// speaking the wire bytes, each answering from its own state folder, every
// folder saved when the process is told to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/library_reset.h"
#include "support/temp_folder.h"
#include "vek/vek.h"
#include "support/loopback.h"
#include "support/run_command.h"

namespace vek::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

#ifdef VEK_SIM_EXE
// vek-sim run with these arguments, its stdout read line by line.
class SimProcess {
public:
    // `descriptors`: the limit on open descriptors it starts with (soft and
    // hard), 0 for the test's own.
    explicit SimProcess(const std::vector<std::string>& args, rlim_t descriptors = 0) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (descriptors != 0) {
                const rlimit limit{descriptors, descriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv{const_cast<char*>(VEK_SIM_EXE)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(VEK_SIM_EXE, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = ::fdopen(out[0], "r");
    }
    ~SimProcess() {
        if (pid_ > 0) End(SIGKILL);
        if (out_ != nullptr) std::fclose(out_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next n lines it printed (fewer when it ended first).
    std::vector<std::string> Lines(std::size_t n) {
        std::vector<std::string> lines;
        char line[512];
        while (out_ != nullptr && lines.size() < n && std::fgets(line, sizeof line, out_) != nullptr) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            lines.push_back(s);
        }
        return lines;
    }
    // Sends the signal and waits: the exit status, or 128 + a signal.
    pid_t Pid() const { return pid_; }
    int End(int sig) {
        ::kill(pid_, sig);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

std::uint16_t Port_Of(const std::string& name) {
    const std::string prefix = "socket://127.0.0.1:";
    if (name.rfind(prefix, 0) != 0) return 0;
    return static_cast<std::uint16_t>(std::stoul(name.substr(prefix.size())));
}


std::string Read(int fd, std::size_t n, int wait_ms = 10000) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) break;
        char buf[64];
        const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}
// The CPU time a process has used so far, user and system.
double Cpu_Seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
#endif

class SimFleetTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override { Reset_Test_Library(); }
    TempFolder dir;
};

// Three terminals, three folders (the third missing): each answers with its
// own date, a fault rule fires once on every terminal (each has its own
// count), what the host changed on one is saved in that one's folder alone.
TEST_F(SimFleetTest, EachTerminalAnswersFromItsOwnFolderAndAllAreSavedAtTheEnd) {
#ifndef VEK_SIM_EXE
    GTEST_SKIP() << "vek-sim not built";
#else
    const fs::path state = dir.path() / "fleet";
    Write(state / "0" / "settings.txt", "date=10-10-10\n");
    Write(state / "1" / "settings.txt", "date=11-11-11\nidentifier=B7\n");
    SimProcess sim({"--tcp", "0", "--count", "3", "--state", state.string(), "--no-line-time", "--fault",
                    "nak@command:RD#1"});
    const std::vector<std::string> ports = sim.Lines(3);
    ASSERT_EQ(ports.size(), 3u);
    const char* const dates[] = {"10-10-10", "11-11-11", "01-01-00"};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        ASSERT_NE(Port_Of(ports[i]), 0);
        ASSERT_EQ(VEK_Remot_Set_Comm(ports[i].c_str(), 9600, 8, 0, 0), 1);
        VEK_Remot_Open_Comm();
        ASSERT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
        VEK_Wait_Time(1000);
        ASSERT_EQ(VEK_Remot_Online(), 1);
        char reply[256] = {};
        EXPECT_EQ(VEK_Get_Data("RD", reply), 0);  // the rule's one refusal on this terminal
        ASSERT_EQ(VEK_Get_Data("RD", reply), 1);
        EXPECT_STREQ(reply, dates[i]);
        if (i == 1) {
            EXPECT_EQ(VEK_Put_Data("TD", "22-02-22"), 1);
        }
        VEK_Remot_Offline();
        VEK_Remot_Close_Comm();
    }
    EXPECT_EQ(sim.End(SIGTERM), 0);
    const std::string saved[] = {Slurp(state / "0" / "settings.txt"), Slurp(state / "1" / "settings.txt"),
                                 Slurp(state / "2" / "settings.txt")};
    EXPECT_NE(saved[0].find("date=10-10-10\n"), std::string::npos) << saved[0];
    EXPECT_NE(saved[1].find("date=22-02-22\n"), std::string::npos) << saved[1];
    EXPECT_NE(saved[1].find("identifier=B7\n"), std::string::npos) << saved[1];
    EXPECT_NE(saved[2].find("date=01-01-00\n"), std::string::npos) << saved[2];
#endif
}

// Two hundred terminals from one process, each answering its handshake on
// its own port while all are connected.
TEST_F(SimFleetTest, TwoHundredTerminalsEachAnswerAHandshake) {
#ifndef VEK_SIM_EXE
    GTEST_SKIP() << "vek-sim not built";
#else
    constexpr std::size_t kCount = 200;
    SimProcess sim({"--tcp", "0", "--count", std::to_string(kCount), "--no-line-time"});
    const std::vector<std::string> ports = sim.Lines(kCount);
    ASSERT_EQ(ports.size(), kCount);
    std::vector<int> hosts;
    for (const auto& name : ports) {
        hosts.push_back(vek::test::Connect_Loopback(Port_Of(name)));
        ASSERT_GE(hosts.back(), 0) << name;
    }
    for (const int h : hosts) ASSERT_EQ(::send(h, "\x05UT", 3, MSG_NOSIGNAL), 3);
    for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(Read(hosts[i], 3), "\x06\x07\x06") << ports[i];
    for (const int h : hosts) ::close(h);
    EXPECT_EQ(sim.End(SIGINT), 0);
#endif
}

// More hosts than descriptors: those that cannot be taken wait without the
// process spinning on its ready listeners, and are taken once descriptors
// free up.
TEST_F(SimFleetTest, HostsBeyondTheDescriptorLimitWaitWithoutSpinning) {
#ifndef VEK_SIM_EXE
    GTEST_SKIP() << "vek-sim not built";
#else
    constexpr std::size_t kCount = 30;
    // Room for the listeners and the workers, not for a host on each.
    SimProcess sim({"--tcp", "0", "--count", std::to_string(kCount), "--no-line-time"}, 64);
    const std::vector<std::string> ports = sim.Lines(kCount);
    ASSERT_EQ(ports.size(), kCount);
    std::vector<int> hosts;
    for (const auto& name : ports) {
        hosts.push_back(vek::test::Connect_Loopback(Port_Of(name)));  // the kernel takes it; the simulator may not
        ASSERT_GE(hosts.back(), 0) << name;
        ASSERT_EQ(::send(hosts.back(), "\x05", 1, MSG_NOSIGNAL), 1);
    }
    std::vector<pollfd> all;
    for (const int h : hosts) all.push_back({h, POLLIN, 0});
    ASSERT_GT(::poll(all.data(), all.size(), 10000), 0);
    ::usleep(300000);  // the others it can take answer too
    std::vector<std::size_t> served, waiting;
    for (std::size_t i = 0; i < kCount; ++i) (Read(hosts[i], 1, 0) == "\x06" ? served : waiting).push_back(i);
    ASSERT_FALSE(waiting.empty()) << "every host was taken: the limit did not bite";
    ASSERT_FALSE(served.empty());
    const double before = Cpu_Seconds(sim.Pid());
    ::usleep(1000000);
    // A worker spinning on a listener it cannot accept from burns a second
    // of CPU here; waiting costs next to none.
    EXPECT_LT(Cpu_Seconds(sim.Pid()) - before, 0.5);
    // Descriptors freed: as many waiting hosts as they allow are taken.
    for (const std::size_t i : served) ::close(hosts[i]);
    std::vector<pollfd> wait;
    for (const std::size_t i : waiting) wait.push_back({hosts[i], POLLIN, 0});
    ASSERT_GT(::poll(wait.data(), wait.size(), 10000), 0);
    for (const pollfd& p : wait) {
        if (p.revents != 0) {
            EXPECT_EQ(Read(p.fd, 1), "\x06");
        }
    }
    for (const std::size_t i : waiting) ::close(hosts[i]);
    EXPECT_EQ(sim.End(SIGTERM), 0);
#endif
}

// On pseudo-terminals: one path per terminal, each its own terminal.
TEST_F(SimFleetTest, CountOnPseudoTerminalsPrintsAPathForEach) {
#ifndef VEK_SIM_EXE
    GTEST_SKIP() << "vek-sim not built";
#else
    SimProcess sim({"--count", "2", "--no-line-time", "--sample", "3,2"});
    const std::vector<std::string> paths = sim.Lines(2);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        ASSERT_EQ(VEK_Remot_Set_Comm(paths[i].c_str(), 9600, 8, 0, 0), 1);
        VEK_Remot_Open_Comm();
        ASSERT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
        VEK_Wait_Time(1000);
        ASSERT_EQ(VEK_Remot_Online(), 1);
        char reply[256] = {};
        // The first terminal's date changed does not show on the second.
        if (i == 0) {
            ASSERT_EQ(VEK_Put_Data("TD", "30-03-30"), 1);
        }
        ASSERT_EQ(VEK_Get_Data("RD", reply), 1);
        EXPECT_STREQ(reply, i == 0 ? "30-03-30" : "01-01-00");
        VEK_Remot_Offline();
        VEK_Remot_Close_Comm();
    }
    EXPECT_EQ(sim.End(SIGTERM), 0);
#endif
}

// --delay: a network between host and terminals. Each question and its
// answer take at least the two ways' delay, a second host is still turned
// away, and the tool uploads through it; a delay of 0 is the direct port.
TEST_F(SimFleetTest, ADelayedPortAnswersAfterTheRoundTrip) {
#if !defined(VEK_SIM_EXE) || !defined(VEK_CLI_EXE)
    GTEST_SKIP() << "vek-sim or vek not built";
#else
    struct Row {
        std::vector<std::string> args;
        std::size_t ports;
        double round_trip_ms;  // a lower bound
    };
    const std::vector<Row> rows = {
        {{"--delay", "0"}, 1, 0},
        {{"--delay", "0:0", "--count", "2"}, 2, 0},
        {{"--delay", "15"}, 1, 30},
        {{"--delay", "5:10", "--count", "2"}, 2, 10},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"--tcp", "0", "--no-line-time", "--sample", "3,2"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SimProcess sim(args);
        const std::vector<std::string> ports = sim.Lines(row.ports);
        ASSERT_EQ(ports.size(), row.ports) << row.args[1];
        for (const std::string& name : ports) {
            SCOPED_TRACE(row.args[1] + " " + name);
            const int host = Connect_Loopback(Port_Of(name));
            ASSERT_GE(host, 0);
            for (const char ask : {'\x05', 'U'}) {
                const auto t = std::chrono::steady_clock::now();
                ASSERT_EQ(::send(host, &ask, 1, MSG_NOSIGNAL), 1);
                EXPECT_EQ(Read(host, 1), ask == 'U' ? "\x07" : "\x06");
                const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t;
                EXPECT_GE(took.count(), row.round_trip_ms);
            }
            const int second = Connect_Loopback(Port_Of(name));
            ASSERT_GE(second, 0);
            // A second host is told so behind the network too, one terminal or a fleet's.
            EXPECT_EQ(Read(second, 100), "vek-sim: busy: another host is connected\r\n");
            ::close(second);
            ::close(host);
            const fs::path out = dir.path() / ("up" + std::to_string(Port_Of(name)) + ".csv");
            const Run_Result up = Run_Shell(std::string(VEK_CLI_EXE) + " --port " + name + " --wait 500 upload 0 " +
                                            out.string());
            EXPECT_EQ(up.status, 0) << up.out;
            const std::string csv = Slurp(out);
            EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
        }
        EXPECT_EQ(sim.End(SIGTERM), 0);
    }
#endif
}

}  // namespace
}  // namespace vek::test
