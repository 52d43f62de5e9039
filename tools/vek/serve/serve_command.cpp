// vek serve: a site's terminals behind one HTTP API and one web page. One
// process, a link of its own for every piece of work on a terminal (made on
// the thread that does it), records into a database target.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "into_store.h"
#include "port_list.h"
#include "serve_page.h"
#include "signals.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

using nlohmann::json;

// A task file problem into a JSON list (ctx).
void VEK_CALL Add_Problem(void* ctx, long line, const char* section, const char* what) {
    // ctx must point at a JSON array that lives until the check returns. Each problem is appended
    // as an object with the keys line, section and what; the download route sends that array back
    // in its 422 reply.
    static_cast<json*>(ctx)->push_back({{"line", line}, {"section", section}, {"what", what}});
}

// Declared ahead because kServeSub below stores its address, while the definition at the end of
// the file leads to Run_Serve, which reads kServeSub.
Runner Define_Serve(CLI::App& app);

// Used twice: registered at the end of the file, and given to Usage_Error by Run_Serve. The
// default address in this text is written again in ServeArgs::listen and in the help of --listen,
// so a change must reach all three.
const Subcommand kServeSub = {
    "serve", "the terminals of --ports on a web page and an HTTP API, records into a database",
    "--ports FILE|LIST --into TARGET [--listen ADDR:PORT] [--token-file FILE] [--jobs N]",
    "Serves the JSON API and the web page described in docs/serve.md. It\n"
    "listens on 127.0.0.1:8470 unless --listen says otherwise (port 0: any\n"
    "free port); the address it listens on is printed on standard output.\n"
    "Any address other than a loopback one needs --token-file: a file of\n"
    "lines NAME:TOKEN (or a bare TOKEN, named \"token\"); every API request\n"
    "must then carry \"Authorization: Bearer TOKEN\". A collection stores the\n"
    "records in TARGET and then empties the terminal's data files (as\n"
    "vek collect --into TARGET --delete-after) unless the request says\n"
    "\"delete_after\": false. Every action on a terminal is logged on\n"
    "standard error with who asked and its result. Ctrl-C stops it: the\n"
    "work in hand ends at its next record or block, and nothing cut short is\n"
    "stored. SIGTERM ends it at once.\n",
    Define_Serve, false};

constexpr std::size_t kMaxBody = 256 * 1024;  // far above any task file a terminal takes
// The help text of --jobs repeats this number by hand; change both together.
constexpr int kDefaultJobs = 8;
// How many jobs can still be asked about by number. Keep_Job drops the oldest finished ones above
// this.
constexpr std::size_t kKeptJobs = 200;
// Upper bound of the limit parameter in both collection listings. A page's rows are gathered in
// memory before the reply is made, so this also bounds that memory.
constexpr long kMaxPage = 10000;

// The option parser writes into these members when the command line is read, after Define_Serve
// has returned, which is why that function keeps them in a shared_ptr.
struct ServeArgs {
    std::string ports;
    std::string into;
    std::string listen = "127.0.0.1:8470";
    std::string token_file;
    int jobs = kDefaultJobs;
};

// One accepted token. The name goes into the log and into Job::who; the secret is only compared in
// Allowed.
struct Token {
    std::string name;
    std::string secret;
};

// Equal without the time taken telling how much of it matched.
bool Same_Secret(const std::string& a, const std::string& b) {
    // Different lengths start the result at 1. Missing bytes count as 0 below, so without this
    // "abc" and "abc" followed by a NUL byte would come out equal.
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered with OR instead of returning at the first one, so the loop runs
        // over the longer length wherever the strings differ. The volatile keeps each step an
        // actual read and write.
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

// Fills *tokens from the file, or returns false with the reason in *error. On a false return
// *tokens may already hold the lines before the bad one, so the caller must not go on with it;
// Run_Serve exits.
bool Read_Tokens(const std::string& path, std::vector<Token>* tokens, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    long number = 0;
    while (std::getline(in, line)) {
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // Trailing spaces and CR are gone by now, so a file with CRLF line ends works and a line
        // of blanks counts as empty. Lines starting with '#' are comments.
        if (line.empty() || line[0] == '#') continue;
        Token t;
        // The split is at the first colon, so a secret may hold colons itself: "ops:ab:cd" gives
        // the name "ops" and the secret "ab:cd". It follows that a bare token with a colon in it
        // is read as a name and a secret.
        const auto colon = line.find(':');
        t.name = colon == std::string::npos ? "token" : line.substr(0, colon);
        t.secret = colon == std::string::npos ? line : line.substr(colon + 1);
        // Measured on the secret alone, after the split, so a long name does not help a short
        // token. The message gives the line number and leaves the token's text out.
        if (t.secret.size() < 16) {
            *error = path + ":" + std::to_string(number) + ": a token of fewer than 16 characters";
            return false;
        }
        tokens->push_back(t);
    }
    // A file of comments and blank lines must fail here: an empty list means "no token needed" to
    // Allowed, the opposite of what giving --token-file asks for.
    if (tokens->empty()) {
        *error = path + " holds no token";
        return false;
    }
    return true;
}

// Compares the text and resolves nothing. IPv6 addresses must come without brackets, which
// Run_Serve has removed by then. Run_Serve uses the answer to decide whether tokens are required.
bool Is_Loopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

std::string Now() { return store::Now_Text(); }

// ---- What the server keeps of each terminal and each job ----

struct TerminalState {
    // Position in Server::terminals_, and the number the API calls this terminal by.
    std::size_t index = 0;
    std::string port;
    // Taken with try_to_lock everywhere, so nobody waits for it: a collection or download that
    // finds it held reports "busy", the first look moves on. It is taken before Server::mu_, never
    // while holding it.
    std::mutex line;  // held by whatever talks to the terminal: one at a time
    // The rest under Server::mu.
    bool checked = false;
    // Means something only once checked is true; until then Terminal_Json sends null.
    bool reachable = false;
    // False until a status reply lists exactly kDataFiles files. Without it the zeros in counts
    // would read as empty data files.
    bool counts_known = false;
    long counts[kDataFiles] = {};
    std::string activity = "idle";
    long job = 0;  // the job working on it now, 0: none
    std::atomic<long> done{0};  // counted by the worker without the lock
    std::atomic<long> total{0};
    std::string last_when;
    long last_records = 0;
    std::string last_result;
    // Kept after later successes: only Note_Failure writes it, so it is the latest failure and not
    // the present condition.
    std::string last_error;
    std::string last_error_when;
};

// One terminal's part in a job. The atomic members make it impossible to copy or move, so a vector
// of these cannot grow and has to be made at its final size.
struct JobItem {
    std::size_t index = 0;
    std::string state = "waiting";  // waiting, running, ok, failed, busy
    std::atomic<long> done{0};  // counted by the worker without the lock
    std::atomic<long> total{0};
    long records = 0;
    double seconds = 0;
    // "ok", "busy" or the reason of a failure; empty while the item waits or runs.
    std::string result;
};

// Shared by the list of kept jobs, the thread working on it, the request handlers and the event
// streams, through shared_ptr, so dropping it from the list does not pull it away from a reader.
// Apart from the atomics, what changes after Keep_Job changes under Server::mu_.
struct Job {
    long id = 0;
    const char* kind = "collect";  // or "download"
    bool delete_after = true;      // a collection empties the data files it stored
    std::string who;
    std::string started;
    std::string finished;
    bool over = false;
    std::vector<JobItem> items;  // made once, at its full size
    // Atomic because the per-record and per-block callbacks bump it without the lock. A stream
    // compares it with the version it last sent to know whether there is news.
    std::atomic<long> version{0};  // bumped on every change, for the event stream
};

// Totals since the process started, changed only at the end of Collect_One. Terminals found busy,
// downloads and the backups made before downloads are not in them.
struct Metrics {
    long records = 0;
    long failures = 0;
    long transfers = 0;
    double transfer_seconds = 0;
};

// Holds what the request handlers, job threads and the first look share. mu_ guards the terminals'
// state, the jobs, job_threads_ and metrics_; store_mu_ guards reader_; each terminal's own line
// lock guards its port. Locks are taken in the order line, then mu_, and the port is never spoken
// to while mu_ is held, so the page stays quick during long transfers.
class Server {
public:
    Server(const GlobalOptions& options, const ServeArgs& args, std::vector<std::string> ports,
           std::vector<Token> tokens, std::unique_ptr<store::Store> writer)
        : options_(options), args_(args), tokens_(std::move(tokens)), writer_(std::move(writer)) {
        // The list is complete once the constructor ends and does not change again, so its size
        // and the ports can be read without a lock. Each entry is allocated by itself because a
        // mutex and atomics cannot be moved.
        for (std::size_t i = 0; i < ports.size(); ++i) {
            auto t = std::make_unique<TerminalState>();
            t->index = i;
            t->port = ports[i];
            terminals_.push_back(std::move(t));
        }
    }

    // Serves until Ctrl-C and then winds everything down. Returns 1 when the database or the
    // address cannot be opened, else 0.
    int Run(const std::string& host, int port);

private:
    // ---- Work on terminals (each on the calling thread, a link of its own) ----
    bool Read_Counts(PortSession& session, TerminalState& t, long counts[kDataFiles]);
    void Collect_One(Job& job, std::size_t slot);
    void Run_Job(std::shared_ptr<Job> job);
    void Note_Failure(TerminalState& t, const std::string& why);

    // ---- HTTP ----
    bool Allowed(const httplib::Request& req, httplib::Response& res, std::string* who);
    void Routes(httplib::Server& http);
    json Terminal_Json(const TerminalState& t) const;
    json Job_Json(const Job& job) const;
    std::string Metrics_Text();
    void Log(const std::string& who, const std::string& what, const std::string& result);
    void Changed(Job* job);
    // A new job in the list of kept jobs (under mu_).
    void Keep_Job(const std::shared_ptr<Job>& job);

    const GlobalOptions options_;
    const ServeArgs args_;
    const std::vector<Token> tokens_;
    std::vector<std::unique_ptr<TerminalState>> terminals_;

    mutable std::mutex mu_;
    // Waited on by the event streams, together with mu_.
    std::condition_variable changed_;
    long next_job_ = 1;
    std::map<long, std::shared_ptr<Job>> jobs_;
    // Threads of the collect jobs. Added under mu_ by the collect route and joined by Run once no
    // handler can add another.
    std::vector<std::thread> job_threads_;
    Metrics metrics_;
    // Set once by Run and never cleared. Workers look at it between terminals, collections at each
    // record, downloads at each block, event streams at each pass.
    std::atomic<bool> stopping_{false};

    // Every collection's writes go through this one connection, as with vek
    // collect: the store gathers the commits of the workers waiting at the
    // same time into one transaction (one flush for all of them), where a
    // connection per terminal would make each wait for the database's
    // write lock in turn.
    std::unique_ptr<store::Store> writer_;
    std::mutex store_mu_;  // the reading connection of the API
    // Opened by Run before the routes are set up, so the handlers use it without testing for null.
    std::unique_ptr<store::Store> reader_;
};

// Called both with and without mu_ held, so it must not take mu_ itself. The time is read under
// log_mu, which keeps the stamps in the order of the lines.
void Server::Log(const std::string& who, const std::string& what, const std::string& result) {
    static std::mutex log_mu;
    std::lock_guard<std::mutex> lock(log_mu);
    std::fprintf(stderr, "%s vek serve: %s: %s: %s\n", Now().c_str(), Shown(who).c_str(), Shown(what).c_str(),
                 Shown(result).c_str());
    std::fflush(stderr);
}

// Callers hold mu_, the lock the streams test the version under, so a change cannot slip in
// between a stream's test and its wait. The version goes up before the wake, or the woken stream
// would see nothing new.
void Server::Changed(Job* job) {
    if (job != nullptr) ++job->version;
    changed_.notify_all();
}

// Numbers the job and then drops finished jobs from the oldest on. It stops at the first one still
// running: with 201 jobs and job 1 running, nothing goes even if job 2 is over. The list can thus
// pass kKeptJobs for a while, but a running job is never forgotten.
void Server::Keep_Job(const std::shared_ptr<Job>& job) {
    job->id = next_job_++;
    jobs_[job->id] = job;
    while (jobs_.size() > kKeptJobs && jobs_.begin()->second->over) jobs_.erase(jobs_.begin());
}

// The last line the work printed, as its reason.
std::string Reason_Of(const std::string& errors) {
    // For example "vek: first\nvek: second\n" gives "second": the last line that is not empty,
    // without its "vek: " prefix of 5 characters. Text with no such line gives "failed", so a
    // failure always has a reason to show.
    std::stringstream lines(errors);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (!line.empty()) last = line;
    }
    if (last.rfind("vek: ", 0) == 0) last = last.substr(5);
    return last.empty() ? "failed" : last;
}

// What the progress callback needs, as borrowed pointers. It lives on the stack of the download's
// handler, which takes the callback off the link again before this goes out of scope.
struct Download_Watch {
    const std::atomic<bool>* stopping;
    Job* job;
    TerminalState* terminal;
};

// The caller holds mu_; the text and its time belong together.
void Server::Note_Failure(TerminalState& t, const std::string& why) {
    t.last_error = why;
    t.last_error_when = Now();
}

// After each block the terminal acknowledged: the blocks counted for the
// page and the event stream (without waking them, as a collection's
// records), and the stop asked by Ctrl-C.
void VEK_CALL On_Download_Progress(void* ctx, long done, long total) {
    // The totals are stored before the counts, so a reader in between does not see blocks done out
    // of a total of 0. items[0] is right because a download job has exactly one item. No lock is
    // taken here, which is why these members are atomic.
    auto* w = static_cast<Download_Watch*>(ctx);
    w->job->items[0].total = total;
    w->job->items[0].done = done;
    w->terminal->total = total;
    w->terminal->done = done;
    ++w->job->version;
    // Link() is the link of the thread doing the download. After this the download call ends
    // without success, and the route tells the stop from a real failure by looking at stopping_
    // again.
    if (w->stopping->load()) VEK_Link_Download_Stop(Link());
}

// The record counts of the data files from the status reply (the session
// goes online for it and offline again); the terminal's state updated.
bool Server::Read_Counts(PortSession& session, TerminalState& t, long counts[kDataFiles]) {
    // The caller holds t.line and must not hold mu_: the exchange with the terminal is slow and
    // mu_ is taken further down. On false, the counts array is left as the caller made it.
    bool ok = session.Online();
    if (ok) {
        char status[256] = {};
        Clear_Last_Message();
        ok = VEK_Link_Get_Data(Link(), "RX", status) == 1;
        if (!ok) Fail("status read failed");
        // Done whether or not the read worked, so that every successful Online here is matched.
        session.Offline();
        if (ok) {
            const StatusTable table = Parse_Status(status, std::strlen(status));
            // A reply listing another number of files cannot be matched to the data files, so all
            // counts become 0 and counts_known below says that they are not real.
            for (int i = 0; i < kDataFiles; ++i) counts[i] = table.files == kDataFiles ? table.Records(i) : 0;
            std::lock_guard<std::mutex> lock(mu_);
            t.counts_known = table.files == kDataFiles;
            std::copy(counts, counts + kDataFiles, t.counts);
        }
    }
    // The lock taken above ended with its block; a std::mutex may not be locked twice by one
    // thread. After a failed read only these two flags change, so the counts of the last good read
    // stay on the page.
    std::lock_guard<std::mutex> lock(mu_);
    t.checked = true;
    t.reachable = ok;
    return ok;
}

// Does one item of a job from start to end on the calling worker: takes the terminal's line, reads
// its counts, stores the records, then publishes the result. Failures end up in the item and the
// terminal's state and are not returned, so one bad terminal does not stop the others.
void Server::Collect_One(Job& job, std::size_t slot) {
    TerminalState& t = *terminals_[job.items[slot].index];
    // Held until the function returns. Waiting here instead would tie up a worker for as long as
    // someone else's transfer lasts.
    std::unique_lock<std::mutex> line(t.line, std::try_to_lock);
    if (!line.owns_lock()) {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the item is touched: the terminal's activity and job belong to whoever holds the
        // line, and the metrics do not count a collection that never began.
        job.items[slot].state = "busy";
        job.items[slot].result = "busy";
        Changed(&job);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        job.items[slot].state = "running";
        t.activity = "collecting";
        t.job = job.id;
        t.done = 0;
        t.total = 0;
        Changed(&job);
    }
    const auto start = std::chrono::steady_clock::now();
    std::string errors;
    // Starts as failure, so each path that falls out of the block below early is reported as
    // failed without setting anything.
    int status = 1;
    long records = 0;
    {
        // The inner scope closes the session and the link before the result is published, and mu_
        // is not held while they close.
        OwnLink link(&errors);
        if (!link.Ok()) {
            errors = "cannot make a link for it\n";
        } else {
            // A copy, since options_ is shared by all workers and each needs its own port in it.
            GlobalOptions one = options_;
            one.port = t.port;
            PortSession session(one);
            long counts[kDataFiles] = {};
            if (session.Ok() && Read_Counts(session, t, counts)) {
                // Empty files add nothing. Files of 120, 0 and 3 records make 121 + 0 + 4 = 125
                // steps.
                long total = 0;
                // The handler below is asked once per record and once for
                // each file's name.
                for (long c : counts) total += c > 0 ? c + 1 : 0;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    job.items[slot].total = total;
                    t.total = total;
                    Changed(&job);
                }
                IntoOptions into;
                into.delete_after = job.delete_after;
                into.collector = Collector_Name();
                // Counted without waking the event streams: they look at
                // the count at their own pace.
                into.keep_going = [&]() {
                    // Runs once per step on this worker's thread. The count is stored before the
                    // version moves, so a stream that sees the new version also finds the new
                    // count. Returning false after Ctrl-C is what ends the collection at its next
                    // record.
                    t.done = ++job.items[slot].done;
                    ++job.version;
                    return !stopping_.load();
                };
                int files = 0;
                status = Collect_Into_Store(session, *writer_, {t.port, ""}, counts, into, &files, &records);
                if (status == 0 && job.delete_after) {
                    // Each data file was emptied only when it held exactly
                    // what was stored: all of them are empty now, no
                    // further status read needed.
                    std::lock_guard<std::mutex> lock(mu_);
                    std::fill(t.counts, t.counts + kDataFiles, 0L);
                }
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Declared after line, so it is released before it. The terminal is therefore back to "idle"
    // before anyone else can take its line, and this cannot overwrite the state set by the next
    // piece of work.
    std::lock_guard<std::mutex> lock(mu_);
    JobItem& item = job.items[slot];
    item.seconds = seconds;
    item.records = records;
    item.done = item.total.load();
    item.state = status == 0 ? "ok" : "failed";
    item.result = status == 0 ? "ok" : Reason_Of(errors);
    t.activity = "idle";
    // The terminal's own progress goes back to zero for the next work; the item keeps its final
    // numbers for as long as the job is kept.
    t.job = 0;
    t.done = 0;
    t.total = 0;
    if (!t.checked || (status != 0 && item.total == 0 && !t.reachable)) {
        // Never got as far as the status read: the port did not open.
        t.checked = true;
        t.reachable = false;
    }
    t.last_when = Now();
    t.last_records = records;
    t.last_result = item.result;
    if (status != 0) Note_Failure(t, item.result);
    metrics_.records += records;
    // Failures are counted among the transfers as well, so the sum and count of the time include
    // them.
    metrics_.failures += status == 0 ? 0 : 1;
    ++metrics_.transfers;
    metrics_.transfer_seconds += seconds;
    Changed(&job);
}

// The body of a collect job's thread: spreads the items over workers, waits for them and closes
// the job. The shared_ptr is taken by value to keep the job alive for the whole run.
void Server::Run_Job(std::shared_ptr<Job> job) {
    // The next slot not yet taken. fetch_add gives each slot to exactly one worker, so with 20
    // terminals and 8 workers the ninth terminal starts as soon as one of the first eight is
    // finished.
    std::atomic<std::size_t> next{0};
    const auto worker = [&]() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            // Returning because of stopping_ leaves the remaining items "waiting"; the loop after
            // the joins turns those into failures.
            if (i >= job->items.size() || stopping_.load()) return;
            Collect_One(*job, i);
        }
    };
    // No more threads than terminals: 3 terminals with --jobs 8 start 3.
    const std::size_t count = std::min(job->items.size(), static_cast<std::size_t>(args_.jobs));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < count; ++k) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            // Fewer threads are enough, since all of them draw from the same counter; the job just
            // takes longer.
            break;
        }
    }
    // If not even one thread could be made, this thread does all the items itself, so the job
    // still comes to an end.
    if (threads.empty()) worker();
    for (auto& th : threads) th.join();
    std::string summary;
    long ok = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& item : job->items) {
            // Items no worker reached. Without this a finished job would show terminals that wait
            // for ever.
            if (item.state == "waiting") item.state = "failed", item.result = "not started (stopping)";
            ok += item.state == "ok" ? 1 : 0;
        }
        summary = std::to_string(ok) + " of " + std::to_string(job->items.size()) + " terminals collected";
        for (auto& item : job->items) {
            // Each terminal that did not succeed is named with its reason, as in "2 of 3 terminals
            // collected; /dev/ttyS1: busy".
            if (item.state != "ok") summary += "; " + terminals_[item.index]->port + ": " + item.result;
        }
        // Logged before the job reads as over, so whoever sees it end finds
        // its line in the log.
        Log(job->who, "collect job " + std::to_string(job->id), summary);
        job->finished = Now();
        job->over = true;
        Changed(job.get());
    }
}

// The caller holds mu_. Unknown values are sent as null and not as 0 or false, so that a reader
// can tell "not looked at yet" from "looked at and empty" or "no answer".
json Server::Terminal_Json(const TerminalState& t) const {
    json j;
    j["index"] = t.index;
    j["port"] = t.port;
    j["id"] = "";
    j["reachable"] = t.checked ? json(t.reachable) : json(nullptr);
    if (t.counts_known) {
        j["records"] = json::array();
        for (long c : t.counts) j["records"].push_back(c);
    } else {
        j["records"] = nullptr;
    }
    j["activity"] = t.activity;
    j["job"] = t.job != 0 ? json(t.job) : json(nullptr);
    j["progress"] = {{"done", t.done.load()}, {"total", t.total.load()}};
    // An empty time means no collection of this terminal has ended since the server started.
    if (t.last_when.empty()) {
        j["last_collection"] = nullptr;
    } else {
        j["last_collection"] = {{"when", t.last_when}, {"records", t.last_records}, {"result", t.last_result}};
    }
    if (t.last_error.empty()) {
        j["last_error"] = nullptr;
    } else {
        j["last_error"] = {{"when", t.last_error_when}, {"reason", t.last_error}};
    }
    return j;
}

// The caller holds mu_. The same object answers /api/jobs/N and forms the data of each event, so a
// client can read both in one way.
json Server::Job_Json(const Job& job) const {
    json j;
    j["id"] = job.id;
    j["kind"] = job.kind;
    j["state"] = job.over ? "done" : "running";
    j["started"] = job.started;
    j["finished"] = job.over ? json(job.finished) : json(nullptr);
    j["terminals"] = json::array();
    for (const JobItem& item : job.items) {
        j["terminals"].push_back({{"index", item.index},
                                  {"port", terminals_[item.index]->port},
                                  {"state", item.state},
                                  {"done", item.done.load()},
                                  {"total", item.total.load()},
                                  {"records", item.records},
                                  {"seconds", item.seconds},
                                  {"result", item.result}});
    }
    return j;
}

// Takes mu_ itself, so it must not be called with it held. The text is in the Prometheus
// exposition format.
std::string Server::Metrics_Text() {
    std::lock_guard<std::mutex> lock(mu_);
    long up = 0;
    // A terminal not looked at yet counts as not up.
    for (const auto& t : terminals_) up += t->checked && t->reachable ? 1 : 0;
    std::ostringstream o;
    o << "# HELP vek_terminals Terminals served.\n# TYPE vek_terminals gauge\nvek_terminals " << terminals_.size()
      << "\n# HELP vek_terminals_up Terminals that answered their last status read.\n"
         "# TYPE vek_terminals_up gauge\nvek_terminals_up "
      << up
      << "\n# HELP vek_records_collected_total Records stored by collections.\n"
         "# TYPE vek_records_collected_total counter\nvek_records_collected_total "
      << metrics_.records
      << "\n# HELP vek_collect_failures_total Collections of a terminal that failed.\n"
         "# TYPE vek_collect_failures_total counter\nvek_collect_failures_total "
      << metrics_.failures
      << "\n# HELP vek_transfer_seconds Time taken by the collection of one terminal.\n"
         "# TYPE vek_transfer_seconds summary\nvek_transfer_seconds_sum "
      << metrics_.transfer_seconds << "\nvek_transfer_seconds_count " << metrics_.transfers << "\n";
    return o.str();
}

// dump() throws when a string is not valid UTF-8; in a handler that ends as the 500 of the
// exception handler set in Run. Raw bytes therefore have to be turned into text first, as the
// records route does with Latin1_Text.
void Send_Json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/json");
}

// Errors have one shape, an object with the key "error", whether they come from a route or from
// the server's own error handler.
void Send_Error(httplib::Response& res, int status, const std::string& why) {
    Send_Json(res, status, {{"error", why}});
}

// On false the 401 reply is already written and the handler must return without adding to it. On
// true *who is the name for the log.
bool Server::Allowed(const httplib::Request& req, httplib::Response& res, std::string* who) {
    // No tokens means --token-file was not given, which Run_Serve accepts for loopback addresses
    // alone.
    if (tokens_.empty()) {
        *who = "local";
        return true;
    }
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // An absent or shorter header fails this compare as well. The scheme has to be spelled exactly
    // "Bearer" with one space.
    if (header.compare(0, prefix.size(), prefix) == 0) {
        const std::string given = header.substr(prefix.size());
        bool found = false;
        // Same_Secret stands to the left of && on purpose: the other way round, && would skip the
        // comparisons after a match. When two lines hold the same secret, the first gives the
        // name.
        for (const Token& t : tokens_) {
            // Every token compared, so the time does not tell which matched.
            if (Same_Secret(given, t.secret) && !found) {
                found = true;
                *who = t.name;
            }
        }
        if (found) return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    Send_Error(res, 401, "a valid token is needed: Authorization: Bearer TOKEN");
    return false;
}

// A whole decimal number from min to max, else false.
bool Number(const std::string& text, long min, long max, long* out) {
    // At most 12 digits, so the sum below stays at or under 999,999,999,999 and cannot overflow a
    // 64-bit long. *out is written only on success, which lets callers keep their defaults in it.
    if (text.empty() || text.size() > 12) return false;
    long v = 0;
    for (char c : text) {
        // Signs, spaces and decimal points are refused here; leading zeros pass, so "007" is 7.
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// A task's name as the terminal keeps it: 1 to 12 of letters, digits, '.',
// '-', '_', not starting with '.'. It names a file only inside a private
// folder of this process.
bool Task_Name_Ok(const std::string& name) {
    // With no '/' among the allowed characters and no leading '.', the name cannot be "." or ".."
    // or lead out of the folder it is joined to.
    if (name.empty() || name.size() > 12 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// A folder only this process uses, removed with everything in it.
class PrivateFolder {
public:
    PrivateFolder() {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is an absolute path; a relative one would depend on the
        // current directory.
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vek-serve-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its
        // terminating zero. The folder it makes is open to its owner alone.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // On failure the path stays empty and the destructor removes nothing. Callers must test
        // Path() for this.
        if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~PrivateFolder() {
        if (path_.empty()) return;
        // With an error_code remove_all reports failure through it and does not throw, as an
        // exception leaving a destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would make two objects remove the same folder, the first while the other still uses
    // it.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// CSV of the fields' bytes: every field quoted, '"' doubled, CRLF line ends.
std::string Csv_Line(const store::Record& fields) {
    // The fields a"b and an empty one give "a""b","" and then CRLF. Because each field is quoted,
    // separators and line ends inside a field need no special care.
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : fields[i]) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out + "\r\n";
}

// Sets up the handlers, which run on the pool's threads at the same time as each other and as the
// jobs. Except for the page and /healthz, each calls Allowed before anything else. Checks of the
// request come before any lock or terminal is touched, and a handler returns right after sending
// an error.
void Server::Routes(httplib::Server& http) {
    // Served without a token, as it carries no terminal data.
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        // Limits the page to resources and connections of this server, plus inline script and
        // style and data: images, and forbids showing it inside a frame of another page.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                       "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(Serve_Page(), "text/html; charset=utf-8");
    });
    // Needs no token and touches no lock, so it answers even while the rest is busy.
    http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok\n", "text/plain");
    });
    http.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        res.set_content(Metrics_Text(), "text/plain; version=0.0.4");
    });

    http.Get("/api/terminals", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        json list = json::array();
        {
            // The list is built under one hold of mu_, so the terminals are shown as of the same
            // moment; the reply is written after it is released.
            std::lock_guard<std::mutex> lock(mu_);
            for (const auto& t : terminals_) list.push_back(Terminal_Json(*t));
        }
        Send_Json(res, 200, {{"terminals", list}});
    });

    http.Post("/api/collect", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        // With exceptions off, a body that is not JSON gives a discarded value. That is not an
        // object, so it ends in the 400 at the end of this chain.
        json body = json::parse(req.body, nullptr, false);
        std::vector<std::size_t> which;
        if (body.is_object() && body.contains("terminals") && body["terminals"] == "all") {
            for (std::size_t i = 0; i < terminals_.size(); ++i) which.push_back(i);
        } else if (body.is_object() && body.contains("terminals") && body["terminals"].is_array() &&
                   !body["terminals"].empty()) {
            for (const auto& v : body["terminals"]) {
                // Negative numbers, fractions and strings are not unsigned integers and are
                // refused here, before get() would convert them.
                if (!v.is_number_unsigned() || v.get<std::size_t>() >= terminals_.size()) {
                    return Send_Error(res, 400, "terminals: indexes from 0 to " +
                                                    std::to_string(terminals_.size() - 1) + ", or \"all\"");
                }
                const auto i = v.get<std::size_t>();
                // A terminal listed twice would compete with itself for its line lock, and the
                // second item could come back as "busy".
                if (std::find(which.begin(), which.end(), i) != which.end()) {
                    return Send_Error(res, 400, "terminal " + std::to_string(i) + " given twice");
                }
                which.push_back(i);
            }
        } else {
            return Send_Error(res, 400, "the body is {\"terminals\": \"all\"} or {\"terminals\": [INDEX, ...]}");
        }
        // True unless the body says otherwise. A value that is not a boolean is refused instead of
        // guessed at, since it decides whether records stay on the terminals.
        bool delete_after = true;
        if (body.contains("delete_after")) {
            if (!body["delete_after"].is_boolean()) {
                return Send_Error(res, 400, "delete_after: true (the default: empty the data files once stored) or false");
            }
            delete_after = body["delete_after"].get<bool>();
        }
        auto job = std::make_shared<Job>();
        job->delete_after = delete_after;
        job->who = who;
        job->started = Now();
        // The finished vector is moved in as a whole, which leaves the items where they are;
        // adding them one by one would not compile.
        job->items = std::vector<JobItem>(which.size());
        for (std::size_t k = 0; k < which.size(); ++k) job->items[k].index = which[k];
        {
            // Held over the numbering, the log line and the start of the thread, so no one sees
            // the job half set up and job_threads_ has one writer at a time. The new thread waits
            // for mu_ in its first step until this block ends.
            std::lock_guard<std::mutex> lock(mu_);
            Keep_Job(job);
            // Logged before the job runs, so its result line always comes after.
            Log(who, "collect job " + std::to_string(job->id),
                std::to_string(which.size()) + " terminals asked" +
                    (delete_after ? "" : ", their records kept on them"));
            try {
                job_threads_.emplace_back([this, job]() { Run_Job(job); });
            } catch (const std::system_error&) {
                // A job that never started would read as "running" for ever, and Keep_Job would
                // stop dropping old jobs at it.
                jobs_.erase(job->id);
                Log(who, "collect job " + std::to_string(job->id), "not started: no thread for it");
                return Send_Error(res, 503, "cannot start a thread for the job");
            }
        }
        // 202, as the work has only begun; the client follows it by the job number. The id no
        // longer changes, so it is read here without the lock.
        Send_Json(res, 202, {{"job", job->id}, {"terminals", which.size()}});
    });

    // Returns null after writing the error reply, so the caller just returns. mu_ is released
    // again on return: the caller takes it anew to read the job, while the shared_ptr keeps the
    // job alive in between.
    const auto find_job = [this](const httplib::Request& req, httplib::Response& res) -> std::shared_ptr<Job> {
        long id = 0;
        if (!Number(req.matches[1].str(), 1, 1000000000L, &id)) {
            Send_Error(res, 400, "a job is named by its number");
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = jobs_.find(id);
        if (it == jobs_.end()) {
            Send_Error(res, 404, "no job " + std::to_string(id));
            return nullptr;
        }
        return it->second;
    };

    http.Get(R"(/api/jobs/([^/]+))", [this, find_job](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        const auto job = find_job(req, res);
        if (!job) return;
        std::lock_guard<std::mutex> lock(mu_);
        Send_Json(res, 200, Job_Json(*job));
    });

    http.Get(R"(/api/jobs/([^/]+)/events)", [this, find_job](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        const auto job = find_job(req, res);
        if (!job) return;
        res.set_header("Cache-Control", "no-store");
        // No version is ever -1, so the first pass sends the present state at once. A stream
        // opened on a finished job gets one "done" event and ends.
        auto sent = std::make_shared<long>(-1);
        // Starts at the clock's epoch, so the first pass has no 100 ms to wait out.
        auto last = std::make_shared<std::chrono::steady_clock::time_point>();
        // The provider is called again and again after this handler has returned, so it holds the
        // job and its own state through shared_ptr copies and nothing by reference to the
        // handler's locals.
        res.set_chunked_content_provider("text/event-stream", [this, job, sent, last](size_t, httplib::DataSink& sink) {
            std::string event;
            bool over = false;
            {
                std::unique_lock<std::mutex> lock(mu_);
                // At most ten events a second: each is the whole job, and it
                // is made under the lock the workers count under. The job's
                // end is sent at once.
                changed_.wait_until(lock, *last + std::chrono::milliseconds(100),
                                    [&] { return job->over || stopping_.load(); });
                // Progress counts do not wake the condition variable, so this timeout is also how
                // they are noticed. A version that moved during the first wait passes at once.
                // With both waits one pass lasts about 300 ms at most, which bounds how late a
                // stop is seen.
                changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
                    return job->version != *sent || stopping_.load();
                });
                // The version is read before the JSON is built. A count that arrives in between
                // makes them differ next time, so at worst one extra event is sent and none is
                // lost.
                if (job->version != *sent) {
                    *sent = job->version;
                    over = job->over;
                    event = std::string("event: ") + (over ? "done" : "progress") + "\ndata: " +
                            Job_Json(*job).dump() + "\n\n";
                }
                // A stop ends the stream even without a final event; otherwise the open stream
                // would hold up the end of the listener in Run.
                over = over || stopping_.load();
            }
            // Written after mu_ is released, so a slow client cannot hold up the workers.
            if (!event.empty() && !sink.write(event.data(), event.size())) return false;
            if (event.empty() && !sink.write(": \n\n", 4)) return false;  // a dropped client ends the stream
            if (!event.empty()) *last = std::chrono::steady_clock::now();
            // Without this the provider would be called for ever and the client would not see the
            // stream end.
            if (over) sink.done();
            return true;
        });
    });

    http.Post(R"(/api/terminals/([^/]+)/download)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        long index = 0;
        if (!Number(req.matches[1].str(), 0, static_cast<long>(terminals_.size()) - 1, &index)) {
            return Send_Error(res, 404, "no terminal " + Shown(req.matches[1].str()) + "; terminals are numbered from 0 to " +
                                            std::to_string(terminals_.size() - 1));
        }
        TerminalState& t = *terminals_[static_cast<std::size_t>(index)];
        // The name the file has in the private folder, and so the last part of the path given to
        // the library.
        const std::string name = req.has_param("name") ? req.get_param_value("name") : "TASK.TSK";
        if (!Task_Name_Ok(name)) {
            return Send_Error(res, 400, "name: 1 to 12 letters, digits, '.', '-' or '_', not starting with '.'");
        }
        const bool free_task = req.get_param_value("free") == "1";
        const bool force = req.get_param_value("force") == "1";
        const bool backup = req.get_param_value("backup") == "1";
        // force gives the records up and backup stores them first, so the request has to pick one.
        if (force && backup) return Send_Error(res, 400, "force and backup together: choose whether the records are kept");
        if (req.body.empty()) return Send_Error(res, 400, "the task file is the request's body; it is empty");
        // Lives until the handler returns, so the file is there for the check and the download and
        // goes away on every path out.
        PrivateFolder folder;
        if (folder.Path().empty()) return Send_Error(res, 500, std::string("cannot make a private folder: ") + std::strerror(errno));
        const std::string path = folder.Path() + "/" + name;
        {
            // The block closes the file before the library opens it by its path. flush is tested
            // because a write that does not fit, as on a full disk, may show only then.
            std::ofstream out(path, std::ios::binary);
            out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
            if (!out.flush()) return Send_Error(res, 500, "cannot keep the task file for the download");
        }
        json list = json::array();
        // Checked before the terminal's line is taken: a bad task is refused with the full list of
        // its problems, without opening the port or keeping others from the terminal.
        const int problems = VEK_Check_Task(path.c_str(), free_task ? 1 : 0, &Add_Problem, &list);
        if (problems != 0) {
            Log(who, "download to " + t.port, "refused: the task file has problems");
            return Send_Json(res, 422, {{"error", "the task file has problems; nothing sent"}, {"problems", list}});
        }
        std::unique_lock<std::mutex> line(t.line, std::try_to_lock);
        if (!line.owns_lock()) {
            Log(who, "download to " + t.port, "busy");
            return Send_Error(res, 409, "busy");
        }
        // The download is a job of one terminal, so that its progress can be
        // read and streamed as a collection's is; the request is answered
        // when it is over.
        auto job = std::make_shared<Job>();
        job->kind = "download";
        job->who = who;
        job->started = Now();
        // One item, the one On_Download_Progress counts in.
        job->items = std::vector<JobItem>(1);
        job->items[0].index = t.index;
        job->items[0].state = "running";
        {
            std::lock_guard<std::mutex> lock(mu_);
            Keep_Job(job);
            t.activity = "downloading";
            t.job = job->id;
            t.done = 0;
            t.total = 0;
            Changed(job.get());
        }
        std::string errors;
        // Starts as 409 for the refusal below that sets only an answer. The other failures put
        // their own number here: 500 for the link, 502 for the terminal or the store, 503 for a
        // stop.
        int status = 409;
        std::string answer;
        long stored = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            OwnLink link(&errors);
            GlobalOptions one = options_;
            one.port = t.port;
            if (!link.Ok()) {
                errors = "cannot make a link for it\n";
                status = 500;
            } else if (PortSession session(one); !session.Ok()) {
                status = 502;
            } else {
                // The session was declared in the condition above and is still in scope here; it
                // ends with this branch.
                long counts[kDataFiles] = {};
                std::vector<int> holding;
                bool ok = Read_Counts(session, t, counts);
                if (!ok) status = 502;
                // For a free task only data file 0 is looked at; otherwise all of them are.
                for (int i = 0; ok && i < (free_task ? 1 : kDataFiles); ++i) {
                    if (counts[i] != 0) holding.push_back(i);
                }
                // Nothing has been sent yet, so the client can repeat the request with backup=1 or
                // force=1.
                if (ok && !holding.empty() && !force && !backup) {
                    ok = false;
                    long n = 0;
                    for (int i : holding) n += counts[i];
                    answer = "the terminal holds " + std::to_string(n) +
                             " records; a download clears them: ask with backup=1 to store them first, or force=1";
                }
                if (ok && !holding.empty() && backup) {
                    IntoOptions into;
                    into.collector = Collector_Name();
                    int files = 0;
                    ok = Collect_Into_Store(session, *writer_, {t.port, ""}, counts, into, &files, &stored) == 0;
                    // Counted again after the backup: a record that came in meanwhile is not in
                    // the database and would be lost. With 40 records before and 41 now the
                    // download is refused.
                    long now[kDataFiles] = {};
                    if (ok) ok = Read_Counts(session, t, now);
                    for (int i = 0; ok && i < kDataFiles; ++i) {
                        if (now[i] != counts[i]) {
                            ok = false;
                            status = 409;
                            answer = "data file " + std::to_string(i) + " changed during the backup; nothing sent";
                        }
                    }
                    // The backup or the second count failed, with the reason among the printed
                    // messages. A changed count has set its answer already and keeps 409.
                    if (!ok && answer.empty()) status = 502;
                }
                // Skipped after each refusal or failure above, because ok is false by then.
                if (ok) ok = session.Online();
                if (ok) {
                    Clear_Last_Message();
                    Download_Watch watch{&stopping_, job.get(), &t};
                    VEK_Link_Set_Progress_Handler(Link(), &On_Download_Progress, &watch);
                    ok = (free_task ? VEK_Link_Download_Freetask(Link(), path.c_str())
                                    : VEK_Link_Download_File(Link(), path.c_str())) == 1;
                    // The link must not keep a pointer to watch, which ends with this block.
                    VEK_Link_Set_Progress_Handler(Link(), nullptr, nullptr);
                    // A download that finished in spite of the stop is still reported as done;
                    // only one that was cut short becomes 503.
                    if (!ok && stopping_.load()) {
                        session.Offline();
                        status = 503;
                        answer = "stopped: vek serve is stopping; the terminal holds the part of the task sent so far";
                    } else if (ok) {
                        session.Stay_Online();
                        status = 200;
                    } else {
                        session.Offline();
                        Fail("download of " + name);
                        status = 502;
                    }
                } else if (answer.empty() && status == 409) {
                    // Reached when going online for the download itself failed: the other failures
                    // have set a status or an answer before this.
                    status = 502;
                }
                long after[kDataFiles] = {};
                // Refreshes the counts shown on the page after the download. Its result is not
                // used, so a failed read here does not turn the finished download into an error.
                if (status == 200) Read_Counts(session, t, after);
            }
        }
        // Taken after the session and the link are gone, and kept to the end, so the terminal's
        // idle state, the item's result and the end of the job appear together.
        std::lock_guard<std::mutex> lock(mu_);
        t.activity = "idle";
        t.job = 0;
        t.done = 0;
        t.total = 0;
        if (status != 200 && answer.empty()) answer = Reason_Of(errors);
        JobItem& item = job->items[0];
        item.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        item.records = stored;
        item.state = status == 200 ? "ok" : "failed";
        item.result = status == 200 ? "ok" : answer;
        // 409 means the request was turned down over records on the terminal, which is no fault of
        // the terminal, so its last error stays as it was.
        if (status != 200 && status != 409) Note_Failure(t, answer);
        Log(who, "download of " + name + " to " + t.port, status == 200 ? "ok" : answer);
        job->finished = Now();
        job->over = true;
        Changed(job.get());
        if (status == 200) {
            return Send_Json(res, 200, {{"result", "ok"}, {"task", name}, {"backed_up", stored}, {"job", job->id}});
        }
        Send_Json(res, status, {{"error", answer}, {"job", job->id}});
    });

    http.Get("/api/collections", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        long offset = 0, limit = 50;
        // Number is called only for a parameter that was given, so the defaults stand for an
        // absent one. An empty or bad value is an error and not the default.
        if ((req.has_param("offset") && !Number(req.get_param_value("offset"), 0, 1000000000L, &offset)) ||
            (req.has_param("limit") && !Number(req.get_param_value("limit"), 1, kMaxPage, &limit))) {
            return Send_Error(res, 400, "offset: a number from 0; limit: 1 to " + std::to_string(kMaxPage));
        }
        std::vector<store::Row> rows;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(store_mu_);
            // Joining the numbers into the text is sound because both have been through Number and
            // are plain decimal values. Newest collections come first, so offset 0 shows the
            // latest.
            if (!reader_->Raw().Exec("SELECT c.id, t.port, t.drop_id, c.data_file, c.file_name, c.started, c.finished, "
                                     "c.record_count, c.collector FROM collections c JOIN terminals t ON t.id = "
                                     "c.terminal_id ORDER BY c.id DESC LIMIT " +
                                         std::to_string(limit) + " OFFSET " + std::to_string(offset),
                                     {}, &rows, &error)) {
                return Send_Error(res, 500, error);
            }
        }
        json list = json::array();
        for (const auto& r : rows) {
            // A NULL column becomes an empty string.
            const auto text = [&](std::size_t i) { return r[i] ? *r[i] : std::string(); };
            list.push_back({{"id", std::stol(text(0))},
                            {"port", text(1)},
                            {"id_on_line", text(2)},
                            {"data_file", std::stol(text(3))},
                            {"file_name", text(4)},
                            {"started", text(5)},
                            {"finished", text(6)},
                            {"records", std::stol(text(7))},
                            {"collector", text(8)}});
        }
        Send_Json(res, 200, {{"offset", offset}, {"limit", limit}, {"collections", list}});
    });

    http.Get(R"(/api/collections/([^/]+)/records)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string who;
        if (!Allowed(req, res, &who)) return;
        long id = 0, offset = 0, limit = 1000;
        if (!Number(req.matches[1].str(), 1, 1000000000000L, &id)) return Send_Error(res, 404, "no such collection");
        if ((req.has_param("offset") && !Number(req.get_param_value("offset"), 0, 1000000000L, &offset)) ||
            (req.has_param("limit") && !Number(req.get_param_value("limit"), 1, kMaxPage, &limit))) {
            return Send_Error(res, 400, "offset: a number from 0; limit: 1 to " + std::to_string(kMaxPage));
        }
        const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
        if (format != "json" && format != "csv") return Send_Error(res, 400, "format: json or csv");
        std::vector<store::Row> found, rows;
        std::string error;
        {
            std::lock_guard<std::mutex> lock(store_mu_);
            const std::string sql_id = std::to_string(id);
            // The collection's own row is read first. The records are asked for only if it exists,
            // and both reads happen under one hold of store_mu_, as they share the connection.
            if (!reader_->Raw().Exec("SELECT record_count FROM collections WHERE id = " + sql_id, {}, &found, &error) ||
                (!found.empty() &&
                 !reader_->Raw().Exec("SELECT record_no, fields FROM records WHERE collection_id = " + sql_id +
                                          " ORDER BY record_no LIMIT " + std::to_string(limit) + " OFFSET " +
                                          std::to_string(offset),
                                      {}, &rows, &error))) {
                return Send_Error(res, 500, error);
            }
        }
        // Tells an unknown collection, 404, from one without records in the page asked for, which
        // answers 200 with an empty list.
        if (found.empty()) return Send_Error(res, 404, "no collection " + std::to_string(id));
        // The fields column is read as an array literal from PostgreSQL and as JSON text
        // otherwise, so each needs its own parser below.
        const bool pg = reader_->Kind() == store::Engine::Postgresql;
        std::string csv;
        json list = json::array();
        for (const auto& r : rows) {
            store::Record fields;
            const std::string text = r[1] ? *r[1] : std::string();
            // One unreadable record fails the whole page, so a client does not take a page with a
            // gap in it for complete.
            if (!(pg ? store::Parse_Pg_Array(text, &fields) : store::Parse_Json_Fields(text, &fields))) {
                return Send_Error(res, 500, "record " + (r[0] ? *r[0] : "") + " cannot be read from the database");
            }
            // The fields read back are their bytes: CSV carries them as
            // they are, JSON as one character per byte (U+0000 to U+00FF).
            if (format == "csv") {
                csv += Csv_Line(fields);
            } else {
                json text = json::array();
                for (const auto& f : fields) text.push_back(store::Latin1_Text(f));
                list.push_back({{"record", std::stol(r[0] ? *r[0] : "0")}, {"fields", text}});
            }
        }
        // The collection's full count, not the size of this page, so a client knows when to stop:
        // with 2500 records and limit 1000, offsets 0, 1000 and 2000 cover them.
        const long total = std::stol(found[0][0] ? *found[0][0] : "0");
        // Sent for both formats, since the CSV body has no place for the total.
        res.set_header("X-Total-Records", std::to_string(total));
        if (format == "csv") {
            res.set_content(csv, "text/csv; charset=iso-8859-1");
            return;
        }
        Send_Json(res, 200, {{"collection", id}, {"total", total}, {"offset", offset}, {"limit", limit}, {"records", list}});
    });
}

// Opens the reading connection, binds the address, starts the first look and the listener, then
// waits for Ctrl-C on the calling thread. The steps after the wait depend on their order.
int Server::Run(const std::string& host, int port) {
    std::string error;
    reader_ = store::Store::Open(args_.into, &error);
    if (!reader_) {
        std::fprintf(stderr, "vek serve: %s\n", error.c_str());
        return 1;
    }
    httplib::Server http;
    http.set_payload_max_length(kMaxBody);
    // The server takes ownership of the pool. A connection keeps its thread while it is served, so
    // an open event stream uses up one of the 32 for its whole life, and a download for its whole
    // transfer.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Catches what a handler throws, such as a failed number conversion or dump(), and keeps the
    // details from the client.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Send_Error(res, 500, "internal error");
    });
    // Called for error replies in general, including those the routes wrote. A body that is
    // already there is left alone, except for 413, which is always given this text.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 413) {
            Send_Error(res, 413, "the request body is larger than " + std::to_string(kMaxBody) + " bytes");
        } else if (res.body.empty()) {
            Send_Error(res, res.status, res.status == 404 ? "no such resource" : "refused");
        }
    });
    Routes(http);
    // Port 0 lets the system choose, and the chosen number comes back. Both ways give a value of 0
    // or less on failure.
    const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "vek serve: cannot listen on %s:%d: %s\n", host.c_str(), port, std::strerror(errno));
        return 1;
    }
    // An IPv6 address needs brackets in a URL: "::1" is shown as "[::1]", so that its colons are
    // not taken for the one before the port.
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::printf("listening on http://%s:%d/\n", shown_host.c_str(), bound);
    // Standard output to a pipe or file is buffered; without the flush a program waiting for the
    // address would not get it.
    std::fflush(stdout);

    // The first look at every terminal, a few at a time, so that the page
    // shows what they hold before anyone asks.
    std::thread first_look([this]() {
        // The same sharing out of work as in Run_Job, but with no job and no log line: the result
        // is only the terminals' state.
        std::atomic<std::size_t> next{0};
        const auto worker = [&]() {
            for (;;) {
                const std::size_t i = next.fetch_add(1);
                if (i >= terminals_.size() || stopping_.load()) return;
                TerminalState& t = *terminals_[i];
                std::unique_lock<std::mutex> line(t.line, std::try_to_lock);
                // Someone is already working on this terminal, and that work reads the counts
                // itself.
                if (!line.owns_lock()) continue;
                std::string errors;
                OwnLink link(&errors);
                if (!link.Ok()) continue;
                GlobalOptions one = options_;
                one.port = t.port;
                PortSession session(one);
                long counts[kDataFiles] = {};
                if (!session.Ok() || !Read_Counts(session, t, counts)) {
                    // Also covers a port that did not open, where Read_Counts never ran and so set
                    // nothing.
                    std::lock_guard<std::mutex> lock(mu_);
                    t.checked = true;
                    t.reachable = false;
                    Note_Failure(t, Reason_Of(errors));
                }
                changed_.notify_all();
            }
        };
        std::vector<std::thread> threads;
        // As many threads as a collection may use, and no more than there are terminals.
        for (int k = 0; k < std::min<int>(args_.jobs, static_cast<int>(terminals_.size())); ++k) {
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                break;
            }
        }
        for (auto& th : threads) th.join();
    });

    // A thread of its own, as this one has to watch for Ctrl-C. The address is bound by now, so
    // clients that connect early wait in the queue and are not refused.
    std::thread listener([&http]() { http.listen_after_bind(); });
    {
        // Nested scopes (each upload's) keep these words: they are the
        // server's, and what becomes of the work in hand.
        InterruptScope interrupts(
            "\nvek serve: stopping: no new requests, no further terminal of a job started; each collection in hand "
            "stops at its next record (the data file it was reading is not stored and stays on the terminal; the "
            "data files committed before stay stored), each download at its next block (the terminal keeps the part "
            "of the task sent so far). Ctrl-C again quits at once.\n");
        while (!Interrupt_Requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Set before the wake and the stop, so that whatever looks next sees it. A stream that misses
    // the wake still notices, as its waits have time limits.
    stopping_ = true;
    changed_.notify_all();
    http.stop();
    // Returns after the pool's handlers have ended, so from here on no route can start a job or a
    // download. This has to come before job_threads_ is taken over below.
    listener.join();
    first_look.join();
    std::vector<std::thread> jobs;
    {
        // Swapped out under the lock and joined outside it: the jobs need mu_ to finish, so
        // joining while holding it would never end.
        std::lock_guard<std::mutex> lock(mu_);
        jobs.swap(job_threads_);
    }
    for (auto& th : jobs) th.join();
    return 0;
}

// Checks the options, then reads the token and port files, and opens the database last, so a
// mistake on the command line is reported before the target is touched.
int Run_Serve(const GlobalOptions& options, const ServeArgs& a) {
    const Subcommand& sub = kServeSub;
    if (a.ports.empty()) return Usage_Error(sub, "needs --ports");
    if (a.into.empty()) return Usage_Error(sub, "needs --into TARGET");
    if (!options.port.empty()) return Usage_Error(sub, "takes its ports from --ports, not --port");
    if (!options.id.empty()) return Usage_Error(sub, "does not select multi-drop terminals (--id)");
    if (!store::Store::Is_Target(a.into)) return Usage_Error(sub, "--into: not a database target: " + a.into);
    // The last colon, since an IPv6 address has its own: "[::1]:8470" splits into "[::1]" and
    // 8470.
    const auto colon = a.listen.rfind(':');
    long port = 0;
    if (colon == std::string::npos || !Number(a.listen.substr(colon + 1), 0, 65535, &port)) {
        return Usage_Error(sub, "--listen takes ADDR:PORT (PORT 0 to 65535)");
    }
    std::string host = a.listen.substr(0, colon);
    // The brackets are only for writing the address with a port; binding and Is_Loopback want the
    // bare "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return Usage_Error(sub, "--listen takes ADDR:PORT; the address is missing");
    std::vector<Token> tokens;
    std::string error;
    if (!a.token_file.empty() && !Read_Tokens(a.token_file, &tokens, &error)) {
        std::fprintf(stderr, "vek serve: --token-file: %s\n", error.c_str());
        return 1;
    }
    // Without tokens Allowed lets each request through, so this is the rule that keeps an open API
    // on the machine itself.
    if (tokens.empty() && !Is_Loopback(host)) {
        return Usage_Error(sub, "listening on " + host +
                                    ", which is not a loopback address, needs --token-file: anyone who reaches it "
                                    "could collect and download");
    }
    std::vector<std::string> ports;
    if (!Read_Port_List(a.ports, &ports, &error)) return Usage_Error(sub, error);
    for (const auto& p : ports) {
        if (p == kBuiltinPort) return Usage_Error(sub, "the built-in terminal ('sim') is for one port at a time");
    }
    // Made (or upgraded) once, before anyone asks.
    auto writer = Open_Target("serve", a.into);
    if (!writer) return 1;
    // Takes over the ports, tokens and writing connection. It lives on this stack until Run has
    // joined its threads, which all use it.
    Server server(options, a, std::move(ports), std::move(tokens), std::move(writer));
    return server.Run(host, static_cast<int>(port));
}

// Declares the options and returns what is to run once they are parsed. The options write into *a
// by reference, so the returned function shares its ownership and keeps it alive.
Runner Define_Serve(CLI::App& app) {
    auto a = std::make_shared<ServeArgs>();
    app.add_option("--ports", a->ports, "the ports: a file of one port per line, or a comma-separated list")
        ->type_name("FILE|LIST");
    app.add_option("--into", a->into, "where the records go: sqlite:PATH or postgresql://...")->type_name("TARGET");
    app.add_option("--listen", a->listen, "the address and port to listen on (default 127.0.0.1:8470)")
        ->type_name("ADDR:PORT");
    app.add_option("--token-file", a->token_file, "the API's tokens, one NAME:TOKEN a line")->type_name("FILE");
    // The lower bound of 1 matters: with 0 the first look would start no thread at all.
    vek::line::Add_Number(app, "--jobs", a->jobs, 1, 256, "a number from 1 to 256",
                          "terminals worked at once by a collection (default 8)");
    return [a](const GlobalOptions& options) { return Run_Serve(options, *a); };
}

// Registers the subcommand during static initialization. It stands after kServeSub in the same
// source file, so that one is built first.
const RegisterSubcommand kServe(kServeSub);

}  // namespace
}  // namespace vek::cli
