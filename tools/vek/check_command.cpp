// vek check: a task file read with the download's rules, no terminal.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "download/task_check.h"
#include "task_report.h"

namespace vek::cli {

bool Print_Problems(const std::string& path, bool free_task, FILE* out) {
    const std::vector<TaskProblem> problems = Check_Task_File(path.c_str(), free_task);
    for (const TaskProblem& p : problems) {
        std::fprintf(out, "%s:%ld: %s: %s\n", path.c_str(), p.line, p.section.c_str(), p.what.c_str());
    }
    return problems.empty();
}

bool Readable(const std::string& path, const char* sub) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "vek %s: cannot read %s: %s\n", sub, path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "vek %s: %s is not a regular file\n", sub, path.c_str());
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "vek %s: cannot read %s: %s\n", sub, path.c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(f);
    return true;
}

namespace {

int Run_Check(const GlobalOptions& options, const Args& args);

const Subcommand kCheckSub = {
    "check", "check a task file (or with --free a free task file) without a terminal", "TASKFILE [--free]",
    "Reads the file with the download's rules and prints every problem as\n"
    "FILE:LINE: SECTION: WHAT. Exit status 0 when the file is clean, 1 when it\n"
    "has problems or cannot be read. No port is used.\n",
    Run_Check};

int Run_Check(const GlobalOptions&, const Args& args) {
    const Subcommand& sub = kCheckSub;
    Args positional;
    bool free_task = false;
    for (const std::string& a : args) {
        if (a == "--free") free_task = true;
        else if (a.size() >= 2 && a[0] == '-') return Usage_Error(sub, "unknown option '" + a + "'");
        else positional.push_back(a);
    }
    if (positional.size() != 1 || positional[0].empty()) return Usage_Error(sub, "needs TASKFILE");
    const std::string& path = positional[0];
    if (!Readable(path, "check")) return 1;
    if (!Print_Problems(path, free_task, stdout)) return 1;
    std::printf("%s: no problems\n", path.c_str());
    return 0;
}

const RegisterSubcommand kCheck(kCheckSub);

}  // namespace
}  // namespace vek::cli
