// vek collect: every non-empty data file of many terminals, one child
// process per port. The library holds one link per process, so the ports
// are worked in parallel by running this tool once for each of them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "into_store.h"
#include "output_file.h"
#include "signals.h"
#include "upload_output.h"
#include "upload_support.h"
#include "vek/vek.h"

extern char** environ;

namespace vek::cli {
namespace {

Runner Define_Collect(CLI::App& app);

const Subcommand kCollectSub = {
    "collect", "upload every non-empty data file of many terminals, in parallel",
    "--ports FILE|LIST --out DIR [--jobs N] [--delete-after] [--format F] [--sep C] [--eol E] "
    "[--header|--no-header] [--upload-set FILE]",
    "--ports names the terminals' ports: a file with one port per line (blank\n"
    "lines and lines starting with # are skipped; at most 100000 ports of at\n"
    "most 255 bytes), - for such a list on standard input, or a\n"
    "comma-separated list.\n"
    "Each port is worked by a process of its own, up to N at once (--jobs,\n"
    "default 8); the line options (--baud, --wait, ...) apply to every port.\n"
    "Data file F of a port goes to DIR/<port>/F.csv (F.tsv, F.jsonl, F.txt\n"
    "with --upload-set), where <port> is the port name with every character\n"
    "other than letters, digits, '.', '-' and '_' made '_'. A file is written\n"
    "under a temporary name and renamed into place only once its upload is\n"
    "complete; an existing F.csv is replaced then. An incomplete one is not\n"
    "kept: the terminal still holds its records.\n"
    "\n"
    "--delete-after empties a data file once its upload is complete, renamed\n"
    "into place and synced to the disk, and only while the terminal still\n"
    "holds as many records as were uploaded (a record added since is never\n"
    "deleted unseen). With it, F.csv must be a regular file (or missing): a\n"
    "device or pipe in its place (a link to /dev/null) fails the port.\n"
    "The format options are those of vek upload (vek upload --help). A table\n"
    "at the end shows\n"
    "each port's files, records, time and result; the exit status is 0 only\n"
    "when every port succeeded, and a port that fails never stops the others.\n",
    Define_Collect, false};

constexpr const char kChildFlag[] = "--one-port";
constexpr const char kResultTag[] = "collect-result";
constexpr int kDefaultJobs = 8;
constexpr int kMaxJobs = 256;

// The port name as one folder name: nothing that could climb out of DIR or
// name another folder.
std::string Safe_Name(const std::string& port) {
    std::string out;
    for (char c : port) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        out.push_back(ok ? c : '_');
    }
    if (!out.empty() && out[0] == '.') out[0] = '_';  // never ".", ".." or hidden
    return out;
}

constexpr std::size_t kMaxPorts = 100000;
constexpr std::size_t kMaxPortName = 255;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One port per line: blanks around a name dropped, blank lines and lines
// starting with # skipped. Read as it comes, so that a huge line or file is
// refused without being held.
bool Read_Ports_File(std::FILE* in, const std::string& shown, std::vector<std::string>* ports, std::string* error) {
    std::string name;
    // Blanks after the name so far: part of it only when more of it follows
    // (never more of them than a name may hold).
    std::string blanks;
    bool blanks_over = false;
    bool comment = false;
    long line = 1;
    const auto Refuse = [&](const std::string& why) {
        *error = shown + ":" + std::to_string(line) + ": " + why;
        return false;
    };
    const auto End_Line = [&]() {
        if (!name.empty()) {
            if (ports->size() == kMaxPorts) {
                return Refuse("more than " + std::to_string(kMaxPorts) + " ports; give them in several runs");
            }
            ports->push_back(name);
        }
        name.clear();
        blanks.clear();
        blanks_over = false;
        comment = false;
        ++line;
        return true;
    };
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (!End_Line()) return false;
            } else if (c == '\0') {
                return Refuse("a NUL byte; a ports file is text, one port name per line");
            } else if (comment) {
                continue;
            } else if (Blank(c)) {
                if (name.empty()) continue;
                if (name.size() + blanks.size() < kMaxPortName) {
                    blanks.push_back(c);
                } else {
                    blanks_over = true;
                }
            } else if (name.empty() && c == '#') {
                comment = true;
            } else {
                if (blanks_over || name.size() + blanks.size() + 1 > kMaxPortName) {
                    return Refuse("a port name longer than " + std::to_string(kMaxPortName) + " bytes");
                }
                name += blanks;
                blanks.clear();
                name.push_back(c);
            }
        }
    }
    if (std::ferror(in)) {
        *error = "cannot read " + shown + ": " + std::strerror(errno);
        return false;
    }
    return End_Line();
}

// A name the tool could open as a port: a device path, COMn or a network
// port. A bare name such as "ports.txt" is none of them.
bool Names_A_Port(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\' || name.find("://") != std::string::npos) return true;
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0) {
        return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

bool Read_Ports(const std::string& ports_arg, std::vector<std::string>* ports, std::string* error) {
    struct stat st {};
    const bool is_file = ::stat(ports_arg.c_str(), &st) == 0;
    const bool one_name = ports_arg.find(',') == std::string::npos;
    if (ports_arg == "-") {
        if (!Read_Ports_File(stdin, "standard input", ports, error)) return false;
    } else if (is_file && S_ISREG(st.st_mode)) {
        std::FILE* in = std::fopen(ports_arg.c_str(), "rb");
        if (in == nullptr) {
            *error = "cannot read " + ports_arg + ": " + std::strerror(errno);
            return false;
        }
        const bool ok = Read_Ports_File(in, ports_arg, ports, error);
        std::fclose(in);
        if (!ok) return false;
    } else if (one_name && (ports_arg == "/dev/stdin" || ports_arg.rfind("/dev/fd/", 0) == 0 ||
                            ports_arg.rfind("/proc/self/fd/", 0) == 0)) {
        // A pipe or the terminal the tool runs in, never a serial port.
        *error = ports_arg + " is not a regular file; --ports - reads the ports from standard input";
        return false;
    } else if (one_name && is_file && !S_ISCHR(st.st_mode)) {
        // A named pipe (never read: it could wait for a writer forever) or a
        // folder: neither a ports file nor a port.
        *error = ports_arg + " is not a regular file; --ports takes a file, - for standard input, or a list";
        return false;
    } else if (one_name && !is_file && !Names_A_Port(ports_arg)) {
        // Most likely a ports file that is not where it was looked for.
        *error = "no file " + ports_arg + ", and it is no port name either (COMn, a device path, " +
                 "socket://HOST:PORT, rfc2217://HOST:PORT)";
        return false;
    } else {
        std::stringstream list(ports_arg);
        std::string port;
        while (std::getline(list, port, ',')) {
            if (port.empty()) {
                *error = "an empty port name in the list";
                return false;
            }
            if (port.size() > kMaxPortName) {
                *error = "a port name longer than " + std::to_string(kMaxPortName) + " bytes in the list";
                return false;
            }
            if (ports->size() == kMaxPorts) {
                *error = "more than " + std::to_string(kMaxPorts) + " ports; give them in several runs";
                return false;
            }
            ports->push_back(port);
        }
    }
    if (ports->empty()) {
        *error = "no ports given";
        return false;
    }
    std::set<std::string> names;
    for (const auto& p : *ports) {
        if (!names.insert(Safe_Name(p)).second) {
            *error = "port '" + p + "' given twice, or its folder name is that of another port";
            return false;
        }
    }
    return true;
}

// ---- One port (the child) ----

// Record counts of the nine data files from the status reply; false when
// the terminal did not answer.
bool Read_Counts(PortSession& session, long counts[9]) {
    if (!session.Online()) return false;
    char status[256] = {};
    Clear_Last_Message();
    if (VEK_Get_Data("RX", status) != 1) {
        Fail("status read failed");
        return false;
    }
    session.Offline();
    const StatusTable table = Parse_Status(status, std::strlen(status));
    for (int i = 0; i < kDataFiles; ++i) counts[i] = table.Records(i);
    return true;
}

// The database target reaches the child through its environment: a
// password in it never shows in the process list.
constexpr const char kIntoVariable[] = "VEK_COLLECT_INTO";

int Run_One_Port_Into(const GlobalOptions& options, bool delete_after) {
    const char* target = std::getenv(kIntoVariable);
    if (target == nullptr) {
        std::fprintf(stderr, "vek collect: %s is not set\n", kIntoVariable);
        return 1;
    }
    auto store = Open_Target("collect", target);
    if (!store) return 1;
    PortSession session(options);
    if (!session.Ok()) return 1;
    long counts[9] = {};
    if (!Read_Counts(session, counts)) return 1;
    IntoOptions into;
    into.delete_after = delete_after;
    into.collector = Collector_Name();
    int files = 0;
    long records = 0;
    const int status = Collect_Into_Store(session, *store, {options.port, options.id}, counts, into, &files, &records);
    std::printf("%s %d %ld\n", kResultTag, files, records);
    return status;
}

int Run_One_Port(const GlobalOptions& options, const std::string& folder, bool delete_after,
                 const RecordFormat& format) {
    PortSession session(options);
    if (!session.Ok()) return 1;
    long counts[9] = {};
    if (!Read_Counts(session, counts)) return 1;
    int files = 0;
    long records = 0;
    bool ok = true;
    for (int i = 0; i < 9 && ok; ++i) {
        if (counts[i] <= 0) continue;
        const std::string designator(1, static_cast<char>('0' + i));
        const std::string final_path = folder + "/" + designator + "." + Format_Extension(format.format);
        OutputFile out;
        std::string why;
        // Records are deleted only once they are stored: a device or a pipe
        // in the file's place (a link to /dev/null) would swallow them.
        const auto accept = delete_after ? OutputFile::Accept::Regular_File : OutputFile::Accept::Any;
        if (!out.Open(final_path, &why, accept)) {
            std::fprintf(stderr, "vek collect: cannot write %s: %s%s\n", Shown(final_path).c_str(),
                         Shown(why).c_str(), delete_after ? " (--delete-after writes only into regular files)" : "");
            ok = false;
            break;
        }
        UploadTally count;
        const int status = Upload_Into(out, designator, format, false, "upload of data file " + designator, "", &count);
        if (status != 0) {
            ok = false;
            if (status == kInterruptedStatus) {
                std::printf("%s %d %ld\n", kResultTag, files, records);
                return status;
            }
            break;
        }
        ++files;
        records += count.records;
        if (!delete_after) continue;
        if (!out.Stored()) {
            std::fprintf(stderr, "vek collect: %s is in place but could not be synced to the disk: data file %d not deleted\n",
                         final_path.c_str(), i);
            ok = false;
            break;
        }
        // Only the records just uploaded: a terminal that has more now keeps
        // them all, to be collected next time.
        long now[9] = {};
        if (!Read_Counts(session, now)) {
            ok = false;
            break;
        }
        if (now[i] != count.records) {
            std::fprintf(stderr, "vek collect: data file %d now holds %ld records, %ld were uploaded: not deleted\n", i,
                         now[i], count.records);
            ok = false;
            break;
        }
        if (!session.Online()) {
            ok = false;
            break;
        }
        Clear_Last_Message();
        if (VEK_Upload_Deletedata(designator.c_str()) != 1) {
            Fail("delete of data file " + designator);
            ok = false;
            break;
        }
        session.Offline();
    }
    std::printf("%s %d %ld\n", kResultTag, files, records);
    return ok ? 0 : 1;
}

// ---- The fleet (the parent) ----

struct Job {
    std::string port;
    std::string folder;
    pid_t pid = -1;
    int log = -1;  // the child's stdout and stderr, an unlinked file
    std::chrono::steady_clock::time_point start;
    double seconds = 0;
    int files = 0;
    long records = 0;
    bool ok = false;
    std::string result;
};

struct CollectArgs {
    std::string ports;
    std::string out;
    int jobs = kDefaultJobs;
    bool delete_after = false;
    std::string one_port_folder;  // the child: its folder
    std::string into;             // a database target instead of --out
    bool into_child = false;      // the child: the target is in its environment
    FormatOptions format;
};

std::vector<std::string> Child_Args(const GlobalOptions& o, const Job& job, const CollectArgs& c) {
    std::vector<std::string> a = {"vek",
                                  "--port",
                                  job.port,
                                  "--baud",
                                  std::to_string(o.baud),
                                  "--data-bits",
                                  std::to_string(o.data_bits),
                                  "--stop-bits",
                                  vek::line::Stop_Bits_Word(o.stop_bits),
                                  "--parity",
                                  std::to_string(o.parity),
                                  "--wait",
                                  std::to_string(o.wait_ms)};
    if (o.debug) a.push_back("--debug");
    a.insert(a.end(), {"collect", kChildFlag, c.into.empty() ? job.folder : "-"});
    if (!c.into.empty()) a.push_back("--into-from-environment");
    if (c.delete_after) a.push_back("--delete-after");
    const std::vector<std::string> format = Format_Command_Line(c.format);
    a.insert(a.end(), format.begin(), format.end());
    return a;
}

bool Spawn(Job& job, const std::vector<std::string>& args) {
    char tmpl[] = "/tmp/vek-collect-XXXXXX";
    job.log = ::mkstemp(tmpl);
    if (job.log < 0) return false;
    ::unlink(tmpl);
    std::vector<char*> argv;
    for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, job.log, 1);
    posix_spawn_file_actions_adddup2(&actions, job.log, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    job.start = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&job.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        job.pid = -1;
        job.result = std::string("cannot start: ") + std::strerror(rc);
        return false;
    }
    return true;
}

// Reads what the child printed: its counts, and the last message as the
// result of a failure.
void Finish(Job& job, int status) {
    job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - job.start).count();
    std::string text;
    if (job.log >= 0 && ::lseek(job.log, 0, SEEK_SET) == 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(job.log, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    if (job.log >= 0) ::close(job.log);
    job.log = -1;
    std::stringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.rfind(kResultTag, 0) == 0) {
            std::sscanf(line.c_str() + sizeof kResultTag - 1, "%d %ld", &job.files, &job.records);
        } else if (!line.empty()) {
            last = line;
        }
    }
    job.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (job.ok) {
        job.result = "ok";
    } else {
        if (last.rfind("vek: ", 0) == 0) last = last.substr(5);
        job.result = !last.empty() ? last
                     : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                           : "failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    }
}

int Run_Collect(const GlobalOptions& options, const CollectArgs& c) {
    const Subcommand& sub = kCollectSub;
    RecordFormat format;
    std::string error;
    if (!Resolve_Format(c.format, &format, &error)) return Usage_Error(sub, error);
    if (c.into_child) return Run_One_Port_Into(options, c.delete_after);
    if (!c.one_port_folder.empty()) return Run_One_Port(options, c.one_port_folder, c.delete_after, format);
    std::unique_ptr<store::Store> target;
    if (!c.into.empty()) {
        if (!c.out.empty()) return Usage_Error(sub, "either --out or --into, not both");
        if (!c.format.format.empty() || c.format.separator || c.format.line_end || c.format.header ||
            !c.format.upload_set.empty()) {
            return Usage_Error(sub, "--into stores fields, not a file format: no --format, --sep, --eol, --header or "
                                    "--upload-set with it");
        }
        if (c.ports.empty()) return Usage_Error(sub, "needs --ports");
        // Made (or upgraded) once, before any terminal is asked.
        target = Open_Target("collect", c.into);
        if (!target) return 1;
        ::setenv(kIntoVariable, c.into.c_str(), 1);
    }

    const std::string& ports_arg = c.ports;
    const std::string& out_dir = c.out;
    if (ports_arg.empty()) return Usage_Error(sub, "needs --ports");
    if (out_dir.empty() && c.into.empty()) return Usage_Error(sub, "needs --out (or --into TARGET)");
    if (!options.port.empty()) return Usage_Error(sub, "takes its ports from --ports, not --port");
    if (!options.id.empty()) return Usage_Error(sub, "does not select multi-drop terminals (--id)");
    std::vector<std::string> ports;
    if (!Read_Ports(ports_arg, &ports, &error)) return Usage_Error(sub, error);
    std::error_code ec;
    const std::filesystem::path out = c.into.empty() ? std::filesystem::absolute(out_dir, ec) : std::filesystem::path();
    if (ec) return Usage_Error(sub, "cannot resolve --out: " + ec.message());
    if (c.into.empty()) std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "vek collect: cannot make %s: %s\n", Shown(out.string()).c_str(), ec.message().c_str());
        return 1;
    }

    std::vector<Job> all(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        all[i].port = ports[i];
        all[i].folder = (out / Safe_Name(ports[i])).string();
    }
    const auto start = std::chrono::steady_clock::now();
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    // Ctrl-C reaches every child too: each stops at its next record while
    // this process starts no more and waits for them, to show the table.
    InterruptScope interrupts;
    while (next < all.size() || !running.empty()) {
        while (next < all.size() && running.size() < static_cast<std::size_t>(c.jobs) && !Interrupt_Requested()) {
            Job& job = all[next++];
            if (c.into.empty()) std::filesystem::create_directories(job.folder, ec);
            if (ec) {
                job.result = "cannot make " + job.folder + ": " + ec.message();
                continue;
            }
            if (Spawn(job, Child_Args(options, job, c))) {
                running[job.pid] = static_cast<std::size_t>(&job - all.data());
            } else if (job.result.empty()) {
                job.result = "cannot start a process for it";
            }
        }
        if (running.empty()) {
            if (Interrupt_Requested()) break;
            continue;
        }
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // no children left to wait for
        }
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        Finish(all[it->second], status);
        running.erase(it);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A port name may hold anything; the table shows it escaped.
    std::vector<std::string> shown;
    std::size_t width = 4;
    for (const Job& j : all) {
        shown.push_back(Shown(j.port));
        width = std::max(width, shown.back().size());
    }
    std::printf("%-*s  %5s  %8s  %8s  %s\n", static_cast<int>(width), "port", "files", "records", "time", "result");
    int failed = 0;
    long total_records = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        Job& j = all[i];
        if (j.pid < 0 && j.result.empty()) j.result = "not started (interrupted)";
        std::printf("%-*s  %5d  %8ld  %7.2fs  %s\n", static_cast<int>(width), shown[i].c_str(), j.files, j.records,
                    j.seconds, Shown(j.result).c_str());
        failed += j.ok ? 0 : 1;
        total_records += j.records;
    }
    std::printf("%zu ports, %d failed, %ld records, %.2fs\n", all.size(), failed, total_records, wall);
    if (Interrupt_Requested()) return kInterruptedStatus;
    return failed == 0 ? 0 : 1;
}

Runner Define_Collect(CLI::App& app) {
    auto c = std::make_shared<CollectArgs>();
    app.add_option("--ports", c->ports,
                   "the ports: a file of one port per line, - for standard\ninput, or a comma-separated list")
        ->type_name("FILE|LIST");
    app.add_option("--out", c->out, "the folder the data files go to")
        ->type_name("DIR")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return v.empty() ? std::string("needs a folder") : ""; }, ""));
    vek::line::Add_Number(app, "--jobs", c->jobs, 1, kMaxJobs, "a number from 1 to " + std::to_string(kMaxJobs),
                          "ports worked at once (default 8)");
    app.add_flag("--delete-after", c->delete_after, "empty each data file once its upload is in place");
    app.add_option("--into", c->into, "store the records in a database: sqlite:PATH or postgresql://...")
        ->type_name("TARGET")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return v.empty() ? std::string("needs a database target") : ""; }, ""));
    // The child process of one port; not for users.
    app.add_option(kChildFlag, c->one_port_folder)->group("");
    app.add_flag("--into-from-environment", c->into_child)->group("");
    Add_Format_Options(app, c->format);
    return [c](const GlobalOptions& options) { return Run_Collect(options, *c); };
}

const RegisterSubcommand kCollect(kCollectSub);

}  // namespace
}  // namespace vek::cli
