// Runs a shell command or the vek tool and collects its exit status and
// output (stdout and stderr together).
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace vek::test {

// A program started with its stdout and stderr into log and stdin from
// /dev/null; its pid, -1 when it could not be started.
inline pid_t Spawn_Logged(std::vector<std::string> all, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The built-in terminal of --port sim keeps its state under XDG_STATE_HOME:
// every test process keeps its own in a fresh folder, removed at exit, so no
// test sees what another (or the user) left.
struct TestStateHome {
    std::filesystem::path path;
    TestStateHome() {
        std::error_code ec;
        path = std::filesystem::temp_directory_path(ec) / ("vek-test-state-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path, ec);
        std::filesystem::create_directories(path, ec);
        ::setenv("XDG_STATE_HOME", path.c_str(), 1);
    }
    ~TestStateHome() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};
inline const TestStateHome kTestStateHome;

struct Run_Result {
    int status = -1;
    std::string out;
};

inline Run_Result Run_Shell(const std::string& command) {
    Run_Result r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

#ifdef VEK_CLI_EXE
inline Run_Result Run_Vek(const std::string& args) { return Run_Shell(std::string(VEK_CLI_EXE) + " " + args); }
#endif

}  // namespace vek::test
