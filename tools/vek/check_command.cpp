// vek check: a task file read with the download's rules, no terminal.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "task_report.h"
#include "vek/vek.h"

namespace vek::cli {

namespace {

// Checks a task file without opening a port. Define_Check binds the command line to values that
// Run_Check gets after parsing; Run_Check first lets Readable rule out a bad path, then
// Print_Problems hands the file to the library, which calls Print_Problem back for each problem.
// Those two helpers have external linkage, so a change to them can reach other subcommands.
struct ProblemPrinter {
    std::string shown_path;
    FILE* out;
};

void VEK_CALL Print_Problem(void* ctx, long line, const char* section, const char* what) {
    const auto* p = static_cast<const ProblemPrinter*>(ctx);
    std::fprintf(p->out, "%s:%ld: %s: %s\n", p->shown_path.c_str(), line, Shown(section).c_str(), Shown(what).c_str());
}

}  // namespace

bool Print_Problems(const std::string& path, bool free_task, FILE* out) {
    ProblemPrinter printer{Shown(path), out};
    return VEK_Check_Task(path.c_str(), free_task ? 1 : 0, &Print_Problem, &printer) == 0;
}

// Failures go to stderr under the name in sub, while Print_Problems writes to the stream it is
// given.
bool Readable(const std::string& path, const char* sub) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "vek %s: cannot read %s: %s\n", sub, Shown(path).c_str(), std::strerror(errno));
        return false;
    }
    // Tested before fopen, which could block on a named pipe until a writer comes.
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "vek %s: %s is not a regular file\n", sub, Shown(path).c_str());
        return false;
    }
    // stat succeeds even without read permission, so only an actual open shows that the file can
    // be read.
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        std::fprintf(stderr, "vek %s: cannot read %s: %s\n", sub, Shown(path).c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(f);
    return true;
}

namespace {

Runner Define_Check(CLI::App& app);

const Subcommand kCheckSub = {
    "check", "check a task file (or with --free a free task file) without a terminal", "TASKFILE [--free]",
    "Reads the file with the download's rules and prints every problem as\n"
    "FILE:LINE: SECTION: WHAT. Exit status 0 when the file is clean, 1 when it\n"
    "has problems or cannot be read. No port is used.\n",
    Define_Check, false};

int Run_Check(const std::string& path, bool free_task) {
    // required() demands the argument but lets "" through; this gives exit status 2, not 1.
    if (path.empty()) return Usage_Error(kCheckSub, "needs TASKFILE");
    if (!Readable(path, "check")) return 1;
    if (!Print_Problems(path, free_task, stdout)) return 1;
    std::printf("%s: no problems\n", Shown(path).c_str());
    return 0;
}

Runner Define_Check(CLI::App& app) {
    struct Values {
        std::string path;
        bool free_task = false;
    };
    // Shared with the returned runner, since parsing fills the values after this function has
    // returned.
    auto v = std::make_shared<Values>();
    app.add_option("TASKFILE", v->path, "the task file")->required();
    app.add_flag("--free", v->free_task, "a free task file (as vek freetask sends)");
    return [v](const GlobalOptions&) { return Run_Check(v->path, v->free_task); };
}

const RegisterSubcommand kCheck(kCheckSub);

}  // namespace
}  // namespace vek::cli
