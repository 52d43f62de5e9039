// vek collect: every non-empty data file of many terminals, each port on a
// worker thread with a link of its own, up to --jobs at once.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.h"
#include "into_store.h"
#include "output_file.h"
#include "platform.h"
#include "port_list.h"
#include "signals.h"
#include "upload_output.h"
#include "upload_support.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

Runner Define_Collect(CLI::App& app);

const Subcommand kCollectSub = {
    "collect", "upload every non-empty data file of many terminals, in parallel",
    "--ports FILE|LIST --out DIR [--jobs N] [--delete-after] [--format F] [--sep C] [--eol E] "
    "[--header|--no-header] [--upload-set FILE]\n"
    "       vek [options] collect --ports FILE|LIST --into TARGET [--jobs N] [--delete-after]\n"
    "       vek [options] collect --queue URL [--jobs N] [--lease S] [--delete-after]\n"
    "       vek collect --queue URL --add-ports FILE",
    "--ports names the terminals' ports: a file with one port per line (blank\n"
    "lines and lines starting with # are skipped; at most 100000 ports of at\n"
    "most 255 bytes), - for such a list on standard input, or a\n"
    "comma-separated list.\n"
    "Each port is worked on a thread of its own with a link of its own, up\n"
    "to N at once (--jobs, 1 to 4096, default 8); the line options (--baud,\n"
    "--wait, ...) apply to every port. A port worked holds about 3 files\n"
    "open: the tool raises its limit on open files as far as the system's\n"
    "hard limit allows (ulimit -Hn), and works fewer ports at once, saying\n"
    "so, where even that is short.\n"
    "Data file F of a port goes to DIR/<port>/F.csv (F.tsv, F.jsonl, F.txt\n"
    "with --upload-set), where <port> is the port name with every character\n"
    "other than letters, digits, '.', '-' and '_' made '_' (on Windows a\n"
    "device name such as COM1 also gets a '_' behind it: DIR\\COM1_). A file\n"
    "is written under a temporary name and renamed into place only once its\n"
    "upload is complete; an existing F.csv is replaced then. An incomplete\n"
    "one is not kept: the terminal still holds its records.\n"
    "\n"
    "--delete-after empties a data file once its upload is complete, renamed\n"
    "into place and synced to the disk, and only while the terminal still\n"
    "holds as many records as were uploaded (a record added since is never\n"
    "deleted unseen). With it, F.csv must be a regular file (or missing): a\n"
    "device or pipe in its place (a link to /dev/null) fails the port.\n"
    "The format options are those of vek upload (vek upload --help). A table\n"
    "at the end shows\n"
    "each port's files, records, time and result; the exit status is 0 only\n"
    "when every port succeeded, and a port that fails never stops the others.\n"
    "\n"
    "--into TARGET stores the records in a database instead (sqlite:PATH or\n"
    "postgresql://..., as vek upload --into). The target is opened once, before\n"
    "any terminal is asked, and the workers share that one connection, taking\n"
    "turns for each step (a data file's commit, a delete noted or settled): a\n"
    "collector is one client of the database whatever --jobs, and SQLite sees\n"
    "one writer at a time.\n"
    "\n"
    "--queue URL collects the ports of a queue in that PostgreSQL database,\n"
    "shared with any number of other collectors; --queue URL --add-ports FILE\n"
    "adds the ports of FILE to it. Each worker claims a port no one holds that\n"
    "was not finished since this collector started, with a lease of S seconds\n"
    "(--lease, default 30) that the collector renews while it lives; the\n"
    "records go into the same database, and a commit is refused once the\n"
    "lease is gone. A collector that dies loses its leases and another takes\n"
    "those ports over. The collector ends when every port is finished; its\n"
    "table shows the ports it took, and which it took over from whom.\n",
    Define_Collect, false};

constexpr int kDefaultJobs = 8;
// A thread each, with its port and output file open: the open-files limit
// (Workers_That_Fit) and the threads' stacks (kWorkerStack) are what more
// costs, not a fixed-size set of descriptors (every wait is a poll of one).
constexpr int kMaxJobs = 4096;
constexpr int kDefaultLease = 30;
constexpr int kMaxLease = 3600;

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
    // On Windows "out\COM1" is the port itself, not a folder: the name
    // before any extension gets a '_' behind it.
    const std::size_t dot = out.find('.');
    if (Is_Reserved_Device_Name(out.substr(0, dot))) out.insert(dot == std::string::npos ? out.size() : dot, "_");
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

// ---- One port, on a worker thread with a link of its own ----

// Record counts of the nine data files from the status reply; false when
// the terminal did not answer.
bool Read_Counts(PortSession& session, long counts[9]) {
    if (!session.Online()) return false;
    char status[256] = {};
    Clear_Last_Message();
    if (VEK_Link_Get_Data(Link(), "RX", status) != 1) {
        Fail("status read failed");
        return false;
    }
    session.Offline();
    const StatusTable table = Parse_Status(status, std::strlen(status));
    for (int i = 0; i < kDataFiles; ++i) counts[i] = table.Records(i);
    return true;
}

struct PortTally {
    int files = 0;
    long records = 0;
};

// The port's records into the database target. The workers share the one
// connection the target was opened with, taking turns for each store step.
int Run_One_Port_Into(const GlobalOptions& options, store::Store& store, const IntoOptions& into, PortTally* tally) {
    PortSession session(options);
    if (!session.Ok()) return 1;
    long counts[9] = {};
    if (!Read_Counts(session, counts)) return 1;
    return Collect_Into_Store(session, store, {options.port, options.id}, counts, into, &tally->files,
                              &tally->records);
}

// The exit status vek would give for this port alone: 0, 1, or
// kInterruptedStatus.
int Run_One_Port(const GlobalOptions& options, const std::string& folder, bool delete_after,
                 const RecordFormat& format, PortTally* tally) {
    PortSession session(options);
    if (!session.Ok()) return 1;
    long counts[9] = {};
    if (!Read_Counts(session, counts)) return 1;
    for (int i = 0; i < 9; ++i) {
        if (counts[i] <= 0) continue;
        if (Interrupt_Requested()) {
            Error_Line("vek: interrupted before data file " + std::to_string(i));
            return kInterruptedStatus;
        }
        const std::string designator(1, static_cast<char>('0' + i));
        const std::string final_path = folder + "/" + designator + "." + Format_Extension(format.format);
        OutputFile out;
        std::string why;
        // Records are deleted only once they are stored: a device or a pipe
        // in the file's place (a link to /dev/null) would swallow them.
        const auto accept = delete_after ? OutputFile::Accept::Regular_File : OutputFile::Accept::Any;
        if (!out.Open(final_path, &why, accept)) {
            Error_Line("vek collect: cannot write " + Shown(final_path) + ": " + Shown(why) +
                       (delete_after ? " (--delete-after writes only into regular files)" : ""));
            return 1;
        }
        UploadTally count;
        const int status = Upload_Into(out, designator, format, false, "upload of data file " + designator, "", &count);
        if (status != 0) return status;
        ++tally->files;
        tally->records += count.records;
        if (!delete_after) continue;
        if (!out.Stored()) {
            Error_Line("vek collect: " + final_path + " is in place but could not be synced to the disk: data file " +
                       std::to_string(i) + " not deleted");
            return 1;
        }
        // Only the records just uploaded: a terminal that has more now keeps
        // them all, to be collected next time.
        long now[9] = {};
        if (!Read_Counts(session, now)) return 1;
        if (now[i] != count.records) {
            Error_Line("vek collect: data file " + std::to_string(i) + " now holds " + std::to_string(now[i]) +
                       " records, " + std::to_string(count.records) + " were uploaded: not deleted");
            return 1;
        }
        if (!session.Online()) return 1;
        Clear_Last_Message();
        if (VEK_Link_Upload_Deletedata(Link(), designator.c_str()) != 1) {
            Fail("delete of data file " + designator);
            return 1;
        }
        session.Offline();
    }
    return 0;
}

// ---- The fleet ----

struct Job {
    std::string port;
    std::string drop_id;     // --queue: the terminal on a multi-drop port
    std::string taken_from;  // --queue: the collector whose lease lapsed
    std::string folder;
    bool started = false;
    double seconds = 0;
    PortTally tally;
    bool ok = false;
    // The last column of the table. Empty means that nothing has been decided yet, and Run_Collect
    // fills in a general text in that case.
    std::string result;
};

struct CollectArgs {
    std::string ports;
    std::string out;
    int jobs = kDefaultJobs;
    bool delete_after = false;
    std::string into;  // a database target instead of --out
    std::string queue;      // a PostgreSQL queue of ports shared by collectors
    std::string add_ports;  // --queue: the ports file to add, then stop
    int lease_s = kDefaultLease;
    FormatOptions format;
};

// The last line the port's work printed, as its result.
std::string Result_Of(const std::string& errors, int status) {
    std::stringstream lines(errors);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!line.empty()) last = line;
    }
    if (last.rfind("vek: ", 0) == 0) last = last.substr(5);
    if (!last.empty()) return last;
    return status == kInterruptedStatus ? "interrupted" : "failed (exit status " + std::to_string(status) + ")";
}

// store: the database the records go to, null for --out. into: how they
// go there.
void Work_Port(const GlobalOptions& options, const CollectArgs& c, const RecordFormat& format, store::Store* store,
               const IntoOptions& into, Job& job) {
    const auto start = std::chrono::steady_clock::now();
    job.started = true;
    if (store == nullptr) {
        std::error_code ec;
        std::filesystem::create_directories(job.folder, ec);
        if (ec) {
            job.result = "cannot make " + job.folder + ": " + ec.message();
            return;
        }
    }
    std::string errors;
    int status = 1;
    {
        OwnLink link(&errors);
        if (link.Ok()) {
            GlobalOptions one = options;
            one.port = job.port;
            one.id = job.drop_id;
            status = store == nullptr ? Run_One_Port(one, job.folder, c.delete_after, format, &job.tally)
                                      : Run_One_Port_Into(one, *store, into, &job.tally);
        } else {
            errors = "vek: cannot make a link for it\n";
        }
    }
    job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    job.ok = status == 0;
    job.result = job.ok ? "ok" : Result_Of(errors, status);
}

// ---- Collectors sharing a queue of ports (--queue) ----

// Sleeps about `ms`, sooner when Ctrl-C comes.
void Nap(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Interrupt_Requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Is_Postgresql_Url(const std::string& t) {
    return t.rfind("postgresql://", 0) == 0 || t.rfind("postgres://", 0) == 0;
}

// The claims this collector holds, renewed together by one thread: a lease
// that did not come back renewed is lost, and that port's upload stops at
// its next record (its commit would be refused anyway).
class Leases {
public:
    Leases(store::Store& store, std::string owner, int lease_s)
        : store_(store), owner_(std::move(owner)), lease_s_(lease_s), thread_([this] { Run(); }) {}
    ~Leases() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Leases(const Leases&) = delete;
    Leases& operator=(const Leases&) = delete;

    // The flag that says the claim was lost.
    std::shared_ptr<std::atomic<bool>> Hold(const store::Terminal& t) {
        auto lost = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(mutex_);
        held_[Key(t)] = lost;
        return lost;
    }
    void Drop(const store::Terminal& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(Key(t));
    }

private:
    static std::string Key(const store::Terminal& t) { return t.port + '\n' + t.drop_id; }
    void Run() {
        // Renewed three times a lease: one late renewal does not lose it.
        const auto every = std::chrono::milliseconds(lease_s_ * 1000 / 3);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, every, [this] { return stop_; })) {
            // Only claims made before the renewal began can be missing from it.
            const auto before = held_;
            lock.unlock();
            std::vector<store::Terminal> renewed;
            std::string error;
            const bool ok = store_.Renew_All(owner_, lease_s_, &renewed, &error);
            lock.lock();
            if (!ok) continue;  // the commit's own check still guards; try again
            std::set<std::string> back;
            for (const auto& t : renewed) back.insert(Key(t));
            for (const auto& [key, lost] : before) {
                if (back.count(key) == 0) lost->store(true);
            }
        }
    }

    store::Store& store_;
    const std::string owner_;
    const int lease_s_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> held_;
    std::thread thread_;
};

int Add_Queue_Ports(const Subcommand& sub, const CollectArgs& c) {
    std::vector<std::string> names;
    std::string error;
    if (!Read_Ports(c.add_ports, &names, &error)) return Usage_Error(sub, error);
    auto queue = Open_Target("collect", c.queue);
    if (!queue) return 1;
    std::vector<store::Terminal> ports;
    for (const auto& n : names) ports.push_back({n, ""});
    int added = 0;
    if (!queue->Add_Ports(ports, &added, &error)) {
        Error_Say("vek collect: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d ports added to the queue of %s, %zu there already\n", added, queue->Name().c_str(),
                ports.size() - static_cast<std::size_t>(added));
    return 0;
}


// Each worker holds its port and its output file open, and for a moment
// the output's folder (to sync a rename into it); the tool, a database
// target and the system's libraries take a few more.
constexpr long kFilesPerWorker = 3;
constexpr long kFilesBesides = 32;

// As many of `wanted` workers as the limit on open files leaves room for,
// the limit raised first where the system allows; said when that is fewer
// (a worker more would fail its ports with "Too many open files").
std::size_t Workers_That_Fit(std::size_t wanted) {
    const long need = kFilesBesides + kFilesPerWorker * static_cast<long>(wanted);
    const long allowed = Allow_Open_Files(need);
    if (allowed >= need) return wanted;
    const auto fit = static_cast<std::size_t>(std::max(1L, (allowed - kFilesBesides) / kFilesPerWorker));
    Error_Say("vek collect: %zu ports at once may hold %ld files open, but this process may open only %ld (its hard "
              "limit, ulimit -Hn): working %zu at once\n",
              wanted, need, allowed, fit);
    return fit;
}

// A worker's deepest path (an upload into SQLite) runs in under 32 KiB of
// stack; 256 KiB leaves room for sanitizer builds, and 4,096 workers then
// take 1 GiB of address space rather than 32 GiB at the usual 8 MiB.
constexpr std::size_t kWorkerStack = 256 * 1024;

// Runs worker on as many of count threads as fit and waits for them all.
// Fewer threads than asked for do the same work (said when so); false
// (with the reason said) when not even one could be started.
template <class Worker>
bool Run_Workers(std::size_t count, const Worker& worker) {
    count = Workers_That_Fit(count);
    Set_Thread_Stack_Size(kWorkerStack);
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t t = 0; t < count; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error& e) {
            if (threads.empty()) {
                std::fprintf(stderr, "vek collect: cannot start a thread: %s\n", e.what());
                return false;
            }
            Error_Say("vek collect: %zu of %zu threads started (%s): working %zu ports at once\n", threads.size(),
                      count, e.what(), threads.size());
            break;  // fewer at once, all the same
        }
    }
    for (auto& t : threads) t.join();
    return true;
}

int Run_Queue(const GlobalOptions& options, const CollectArgs& c, const RecordFormat& format) {
    const Subcommand& sub = kCollectSub;
    if (!Is_Postgresql_Url(c.queue)) {
        return Usage_Error(sub, "--queue takes a PostgreSQL server (postgresql://...): collectors share its rows "
                                "under row locks");
    }
    if (!c.into.empty()) return Usage_Error(sub, "--queue stores the records in the queue's database: no --into");
    if (!c.out.empty()) return Usage_Error(sub, "--queue stores the records in the queue's database: no --out");
    if (!options.port.empty()) return Usage_Error(sub, "takes its ports from the queue, not --port");
    if (!options.id.empty()) return Usage_Error(sub, "does not select multi-drop terminals (--id)");
    if (!c.format.format.empty() || c.format.separator || c.format.line_end || c.format.header ||
        !c.format.upload_set.empty()) {
        return Usage_Error(sub, "--queue stores fields, not a file format: no --format, --sep, --eol, --header or "
                                "--upload-set with it");
    }
    if (!c.add_ports.empty()) {
        if (!c.ports.empty()) return Usage_Error(sub, "--add-ports takes the ports file; no --ports with it");
        return Add_Queue_Ports(sub, c);
    }
    if (!c.ports.empty()) return Usage_Error(sub, "takes its ports from the queue (--add-ports fills it), not --ports");

    auto queue = Open_Target("collect", c.queue);
    if (!queue) return 1;
    const std::string owner = Collector_Name();
    std::string pass;
    std::string error;
    // This pass collects every port not finished since it began.
    if (!queue->Clock(&pass, &error)) {
        Error_Say("vek collect: %s\n", error.c_str());
        return 1;
    }

    std::mutex done_mutex;
    std::vector<Job> done;
    std::vector<std::string> worker_errors;
    const auto start = std::chrono::steady_clock::now();
    {
        InterruptScope interrupts;
        Leases leases(*queue, owner, c.lease_s);
        // Ports other collectors hold may come free when one of them dies:
        // as many workers as there are such ports stay and look again every
        // quarter second; the others end.
        std::atomic<long> waiting{0};
        const auto worker = [&]() {
            while (!Interrupt_Requested()) {
                store::Claim claim;
                std::string why;
                if (!queue->Claim_Port(owner, c.lease_s, pass, &claim, &why)) {
                    long leased = 0;
                    if (why.empty() && queue->Leased_Elsewhere(owner, pass, &leased, &why) &&
                        waiting.fetch_add(1) >= leased) {
                        waiting.fetch_sub(1);
                        return;
                    }
                    if (!why.empty()) {
                        std::lock_guard<std::mutex> lock(done_mutex);
                        worker_errors.push_back(why);
                        return;
                    }
                    Nap(250);
                    waiting.fetch_sub(1);
                    continue;
                }
                Job job;
                job.port = claim.terminal.port;
                job.drop_id = claim.terminal.drop_id;
                job.taken_from = claim.taken_from;
                const auto lost = leases.Hold(claim.terminal);
                IntoOptions into;
                into.delete_after = c.delete_after;
                into.collector = owner;
                into.lease_owner = owner;
                into.keep_going = [lost] { return !lost->load(); };
                Work_Port(options, c, format, queue.get(), into, job);
                leases.Drop(claim.terminal);
                if (Interrupt_Requested() && !job.ok) {
                    // Not done: free for another collector at once.
                    queue->Release_Port(owner, claim.terminal, &why);
                } else if (!queue->Finish_Port(owner, claim.terminal, job.result, &why)) {
                    job.result += "; " + why;
                }
                std::lock_guard<std::mutex> lock(done_mutex);
                done.push_back(std::move(job));
            }
        };
        if (!Run_Workers(static_cast<std::size_t>(c.jobs), worker)) return 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::sort(done.begin(), done.end(), [](const Job& a, const Job& b) {
        return a.port != b.port ? a.port < b.port : a.drop_id < b.drop_id;
    });
    std::size_t width = 4;
    std::vector<std::string> shown;
    for (const Job& j : done) {
        shown.push_back(Shown(j.port) + (j.drop_id.empty() ? "" : " " + Shown(j.drop_id)));
        width = std::max(width, Columns_Of(shown.back()));
    }
    std::printf("collector %s, queue %s\n", owner.c_str(), queue->Name().c_str());
    std::printf("%s  %5s  %8s  %8s  %s\n", Padded_To("port", width).c_str(), "files", "records", "time", "result");
    int failed = 0;
    int taken_over = 0;
    long total_records = 0;
    for (std::size_t i = 0; i < done.size(); ++i) {
        const Job& j = done[i];
        std::string result = j.result;
        if (!j.taken_from.empty()) {
            result += " (taken over from " + j.taken_from + ")";
            ++taken_over;
        }
        std::printf("%s  %5d  %8ld  %7.2fs  %s\n", Padded_To(shown[i], width).c_str(), j.tally.files, j.tally.records,
                    j.seconds, Shown(result).c_str());
        failed += j.ok ? 0 : 1;
        total_records += j.tally.records;
    }
    for (const auto& e : worker_errors) Error_Say("vek collect: %s\n", e.c_str());
    std::printf("%zu ports taken by %s (%d taken over from a lapsed lease), %d failed, %ld records, %.2fs\n",
                done.size(), owner.c_str(), taken_over, failed, total_records, wall);
    if (Interrupt_Requested()) return kInterruptedStatus;
    return failed == 0 && worker_errors.empty() ? 0 : 1;
}

int Run_Collect(const GlobalOptions& options, const CollectArgs& c) {
    const Subcommand& sub = kCollectSub;
    RecordFormat format;
    std::string error;
    if (!Resolve_Format(c.format, &format, &error)) return Usage_Error(sub, error);
    if (!c.queue.empty()) return Run_Queue(options, c, format);
    if (!c.add_ports.empty()) return Usage_Error(sub, "--add-ports fills a queue: give it with --queue URL");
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
    }
    IntoOptions into;
    into.delete_after = c.delete_after;
    into.collector = Collector_Name();

    const std::string& ports_arg = c.ports;
    const std::string& out_dir = c.out;
    if (ports_arg.empty()) return Usage_Error(sub, "needs --ports");
    if (out_dir.empty() && c.into.empty()) return Usage_Error(sub, "needs --out (or --into TARGET)");
    if (!options.port.empty()) return Usage_Error(sub, "takes its ports from --ports, not --port");
    if (!options.id.empty()) return Usage_Error(sub, "does not select multi-drop terminals (--id)");
    std::vector<std::string> ports;
    if (!Read_Ports(ports_arg, &ports, &error)) return Usage_Error(sub, error);
    for (const auto& p : ports) {
        // One built-in terminal a process: every worker would share it.
        if (p == kBuiltinPort) return Usage_Error(sub, "the built-in terminal ('sim') is for one port at a time");
    }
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
    {
        // Ctrl-C is seen by every worker: each stops at its next record and
        // starts no further port, and the table shows what was done.
        InterruptScope interrupts;
        std::atomic<std::size_t> next{0};
        const auto worker = [&]() {
            for (;;) {
                if (Interrupt_Requested()) return;
                const std::size_t i = next.fetch_add(1);
                if (i >= all.size()) return;
                Work_Port(options, c, format, target.get(), into, all[i]);
            }
        };
        if (!Run_Workers(std::min(all.size(), static_cast<std::size_t>(c.jobs)), worker)) return 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A port name may hold anything; the table shows it escaped.
    std::vector<std::string> shown;
    std::size_t width = 4;
    for (const Job& j : all) {
        shown.push_back(Shown(j.port));
        width = std::max(width, Columns_Of(shown.back()));
    }
    std::printf("%s  %5s  %8s  %8s  %s\n", Padded_To("port", width).c_str(), "files", "records", "time", "result");
    int failed = 0;
    long total_records = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        Job& j = all[i];
        if (!j.started && j.result.empty()) j.result = "not started (interrupted)";
        std::printf("%s  %5d  %8ld  %7.2fs  %s\n", Padded_To(shown[i], width).c_str(), j.tally.files, j.tally.records,
                    j.seconds, Shown(j.result).c_str());
        failed += j.ok ? 0 : 1;
        total_records += j.tally.records;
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
    app.add_option("--queue", c->queue,
                   "collect the ports of a queue shared with other collectors:\npostgresql://...; the records go there")
        ->type_name("URL")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return v.empty() ? std::string("needs a PostgreSQL server") : ""; }, ""));
    app.add_option("--add-ports", c->add_ports, "with --queue: add the ports of FILE to the queue, then stop")
        ->type_name("FILE");
    vek::line::Add_Number(app, "--lease", c->lease_s, 1, kMaxLease,
                          "a number of seconds from 1 to " + std::to_string(kMaxLease),
                          "with --queue: seconds a claim on a port lasts unless\nrenewed (default 30)", "S");
    Add_Format_Options(app, c->format);
    return [c](const GlobalOptions& options) { return Run_Collect(options, *c); };
}

const RegisterSubcommand kCollect(kCollectSub);

}  // namespace

bool Read_Port_List(const std::string& ports_arg, std::vector<std::string>* ports, std::string* error) {
    return Read_Ports(ports_arg, ports, error);
}

}  // namespace vek::cli
