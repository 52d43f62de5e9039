// One variant of bench/compare, in C: vek through its C API ("vek"), or a
// bare floor replaying the bytes a vek run sent: "floor" waits in poll
// before each read, "floor-blocking" reads with blocking reads (VMIN=1) and
// no poll at all, the cheapest a host on a tty can be.
// A vek run with --script is traced (the script, the bytes, the final
// silence, the host's turnarounds); one without runs as a host would.
// Run by bench/compare against a vek-sim it started; prints one line of
// figures (key=value) for the run. Never linked into the library.
//
//   bench_compare_host --variant vek   --port P --case read|upload|download
//                      [--count N] [--task FILE] [--wait MS] [--baud B] --script OUT
//   bench_compare_host --variant floor|floor-blocking --port P --script IN [--wait MS]
//   bench_compare_host --variant pacing --count CHARS --baud B [--spin-ns NS] [--batch-ns NS]
//   bench_compare_host --variant round-trip --count TRIPS
//
// The script the vek run writes is the conversation without any protocol:
// "W hex" (the host writes these bytes), "R n" (the host reads n bytes),
// "S" (the host waits one wait time for silence). The floors send the same
// bytes and read the same counts: one poll and one read per wake-up, or one
// blocking read per wake-up. The silence is a poll in both (once a run).
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vek/vek.h"

namespace {

std::int64_t Now_Ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The process's CPU time: the total exact (CLOCK_PROCESS_CPUTIME_ID), the
// split into user and system as the kernel accounts it (sampled at its tick).
struct Usage {
    std::int64_t cpu_ns = 0;
    std::int64_t user_ns = 0;
    std::int64_t sys_ns = 0;
};

Usage Self_Usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec,
            static_cast<std::int64_t>(ru.ru_utime.tv_sec) * 1000000000 + ru.ru_utime.tv_usec * 1000LL,
            static_cast<std::int64_t>(ru.ru_stime.tv_sec) * 1000000000 + ru.ru_stime.tv_usec * 1000LL};
}

long Peak_Rss_Kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Turnarounds as a histogram: constant memory however long the run (the
// upload's peak RSS is one of the figures). 100 ns steps below 1 ms, 100 us
// steps above.
struct Turns {
    std::vector<std::uint32_t> fine = std::vector<std::uint32_t>(10000), coarse = std::vector<std::uint32_t>(1001);
    std::uint64_t n = 0;
    void Add(std::int64_t ns) {
        ++n;
        if (ns < 1000000) {
            ++fine[static_cast<std::size_t>(std::max<std::int64_t>(ns, 0) / 100)];
        } else {
            ++coarse[static_cast<std::size_t>(std::min<std::int64_t>(ns / 100000, 1000))];
        }
    }
    std::int64_t Percentile(double p) const {
        if (n == 0) return -1;
        const auto want = static_cast<std::uint64_t>(p * static_cast<double>(n - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < fine.size(); ++i) {
            seen += fine[i];
            if (seen >= want) return static_cast<std::int64_t>(i) * 100 + 50;
        }
        for (std::size_t i = 0; i < coarse.size(); ++i) {
            seen += coarse[i];
            if (seen >= want) return static_cast<std::int64_t>(i) * 100000 + 50000;
        }
        return -1;
    }
};

struct Step {
    char kind = 'W';  // W write, R read, S silence
    std::vector<unsigned char> bytes;
    std::size_t count = 0;
};

// What the trace saw, turned into a script as it goes (the host's writes
// and the read counts between them), and the host's turnarounds.
// In a timed run nothing but counters and turnarounds (into room reserved
// beforehand), so that the trace costs vek next to nothing.
struct Recorder {
    bool record = false;  // keep the script
    std::vector<Step> steps;
    std::uint64_t out_bytes = 0, in_bytes = 0;
    std::int64_t last_ns = 0;       // the last event of either kind
    std::int64_t last_in_ns = -1;   // the last read, when it was the last event
    std::uint32_t wait_ms = 0;
    Turns turns;
    std::int64_t silence_ns = 0;
};

void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t time_ns) {
    auto* r = static_cast<Recorder*>(ctx);
    const auto t = static_cast<std::int64_t>(time_ns);
    if (direction == VEK_TRACE_IN) {
        r->in_bytes += count;
        if (r->record) {
            if (r->steps.empty() || r->steps.back().kind != 'R') r->steps.push_back({'R', {}, 0});
            r->steps.back().count += count;
        }
        r->last_in_ns = t;
        r->last_ns = t;
        return;
    }
    if (r->last_in_ns >= 0) {
        r->turns.Add(t - r->last_in_ns);
    } else if (r->out_bytes != 0 && t - r->last_ns >= static_cast<std::int64_t>(r->wait_ms) * 900000) {
        // A write after a wait with nothing read: the host sat out a silence.
        if (r->record) r->steps.push_back({'S', {}, 0});
        r->silence_ns += t - r->last_ns;
    }
    r->last_in_ns = -1;
    r->last_ns = t;
    r->out_bytes += count;
    if (r->record) r->steps.push_back({'W', std::vector<unsigned char>(bytes, bytes + count), 0});
}

bool Save_Script(const std::string& path, const std::vector<Step>& steps) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    for (const Step& s : steps) {
        if (s.kind == 'W') {
            std::fputs("W ", f);
            for (unsigned char b : s.bytes) std::fprintf(f, "%02x", b);
            std::fputc('\n', f);
        } else if (s.kind == 'R') {
            std::fprintf(f, "R %zu\n", s.count);
        } else {
            std::fputs("S\n", f);
        }
    }
    return std::fclose(f) == 0;
}

bool Load_Script(const std::string& path, std::vector<Step>* steps) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        Step s;
        s.kind = line[0];
        if (s.kind == 'W') {
            for (const char* p = line + 2; p[0] != '\0' && p[0] != '\n' && p[1] != '\0'; p += 2) {
                const char hex[3] = {p[0], p[1], 0};
                s.bytes.push_back(static_cast<unsigned char>(std::strtoul(hex, nullptr, 16)));
            }
        } else if (s.kind == 'R') {
            s.count = std::strtoul(line + 2, nullptr, 10);
        }
        steps->push_back(std::move(s));
    }
    std::fclose(f);
    return true;
}

struct Result {
    bool ok = false;
    std::int64_t wall_ns = 0, silence_ns = 0;
    Usage cpu;
    std::uint64_t host_bytes = 0, term_bytes = 0;
    Turns turns;
};

void Print(const Result& r) {
    std::printf("ok=%d wall_ns=%lld silence_ns=%lld cpu_ns=%lld user_ns=%lld sys_ns=%lld rss_kb=%ld host_bytes=%llu "
                "term_bytes=%llu turn_p50_ns=%lld turn_p99_ns=%lld\n",
                r.ok ? 1 : 0, static_cast<long long>(r.wall_ns), static_cast<long long>(r.silence_ns),
                static_cast<long long>(r.cpu.cpu_ns),
                static_cast<long long>(r.cpu.user_ns), static_cast<long long>(r.cpu.sys_ns), Peak_Rss_Kb(),
                static_cast<unsigned long long>(r.host_bytes), static_cast<unsigned long long>(r.term_bytes),
                static_cast<long long>(r.turns.Percentile(0.5)), static_cast<long long>(r.turns.Percentile(0.99)));
}

struct Options {
    std::string variant, port, kase, task, script, out = "compare_upload.out";
    long count = 1000;
    long baud = 115200;
    long spin_ns = 0;
    long batch_ns = 0;
    std::uint32_t wait_ms = 20;
};

Result Run_Vek(const Options& o) {
    Result r;
    // The line's own speed: a host at another one would not read the line's
    // time right (nor, on a real line, its bytes).
    if (VEK_Remot_Set_Comm(o.port.c_str(), static_cast<int>(o.baud > 0 ? o.baud : 115200), 8, 0, 0) != 1) return r;
    VEK_Remot_Open_Comm();
    VEK_Wait_Time(o.wait_ms);
    Recorder rec;
    rec.wait_ms = o.wait_ms;
    rec.record = !o.script.empty();
    // Only a recording run is traced: a trace handler costs vek a call and
    // two clock reads for every read and write, which a host does not pay.
    if (rec.record) VEK_Set_Trace_Handler(&On_Trace, &rec);
    const Usage u0 = Self_Usage();
    const std::int64_t t0 = Now_Ns();
    bool ok = false;
    if (o.kase == "read") {
        ok = VEK_Remot_Online() == 1;
        char area[256];
        for (long i = 0; ok && i < o.count; ++i) ok = VEK_Get_Data("RX", area) == 1;
        ok = VEK_Remot_Offline() == 1 && ok;
    } else if (o.kase == "upload") {
        ok = VEK_Upload_File("0", o.out.c_str()) == 1;
    } else if (o.kase == "download") {
        ok = true;
        for (long i = 0; ok && i < o.count; ++i) ok = VEK_Download_File(o.task.c_str()) == 1;
    }
    const std::int64_t t1 = Now_Ns();
    const Usage u1 = Self_Usage();
    VEK_Set_Trace_Handler(nullptr, nullptr);
    VEK_Remot_Close_Comm();
    r.ok = ok;
    r.wall_ns = t1 - t0;
    r.silence_ns = rec.silence_ns;
    r.cpu = {u1.cpu_ns - u0.cpu_ns, u1.user_ns - u0.user_ns, u1.sys_ns - u0.sys_ns};
    r.host_bytes = rec.out_bytes;
    r.term_bytes = rec.in_bytes;
    r.turns = std::move(rec.turns);
    if (!o.script.empty() && !Save_Script(o.script, rec.steps)) r.ok = false;
    return r;
}

// The floors: the script's bytes with nothing else, each read a poll and a
// read of what is still missing, or (blocking) only the read, which the tty
// wakes when at least one byte is there. A blocking read has no time-out of
// its own: a run that stalls is ended by bench/compare's time limit.
Result Run_Floor(const Options& o, bool blocking) {
    Result r;
    std::vector<Step> steps;
    if (!Load_Script(o.script, &steps)) return r;
    const int fd = ::open(o.port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return r;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    unsigned char buf[4096];
    bool ok = true;
    std::int64_t last_in = -1;
    const Usage u0 = Self_Usage();
    const std::int64_t t0 = Now_Ns();
    for (const Step& s : steps) {
        if (!ok) break;
        if (s.kind == 'W') {
            if (last_in >= 0) r.turns.Add(Now_Ns() - last_in);
            last_in = -1;
            std::size_t done = 0;
            while (done < s.bytes.size()) {
                const ssize_t w = ::write(fd, s.bytes.data() + done, s.bytes.size() - done);
                if (w <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<std::size_t>(w);
            }
            r.host_bytes += done;
        } else if (s.kind == 'R') {
            std::size_t got = 0;
            while (got < s.count) {
                pollfd p{fd, POLLIN, 0};
                if (!blocking && ::poll(&p, 1, 2000) != 1) {
                    ok = false;
                    break;
                }
                const ssize_t n = ::read(fd, buf, std::min(sizeof buf, s.count - got));
                if (n <= 0) {
                    ok = false;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            r.term_bytes += got;
            last_in = Now_Ns();
        } else {
            const std::int64_t s0 = Now_Ns();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(o.wait_ms)) != 0) ok = false;
            r.silence_ns += Now_Ns() - s0;
            last_in = -1;
        }
    }
    const std::int64_t t1 = Now_Ns();
    const Usage u1 = Self_Usage();
    ::close(fd);
    r.ok = ok;
    r.wall_ns = t1 - t0;
    r.cpu = {u1.cpu_ns - u0.cpu_ns, u1.user_ns - u0.user_ns, u1.sys_ns - u0.sys_ns};
    return r;
}

// What pacing costs by itself: a thread that sleeps (timer slack 1 ns, as
// the simulator's) to each character's deadline at `baud` and writes that one
// character to a pty, with nothing else to do; spin_ns before each deadline
// is spun instead of slept. With batch_ns, one wake-up writes every
// character whose deadline has passed, the first of them at most batch_ns
// before it, as the simulator does with the bytes before an answer's last.
// The simulator's line-time emulation cannot cost less than this per
// character.
// A raw pty pair; false when none can be had.
bool Open_Pty(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return false;
    *slave = ::open(ptsname(*master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*slave < 0) return false;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    return true;
}

void Run_Pacing(long chars, long baud, std::int64_t spin_ns, std::int64_t batch_ns) {
    int master = -1, slave = -1;
    if (!Open_Pty(&master, &slave)) return;
    std::thread reader([slave, chars] {
        unsigned char buf[512];
        for (long got = 0; got < chars;) {
            pollfd p{slave, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return;
            const ssize_t n = ::read(slave, buf, sizeof buf);
            if (n <= 0) return;
            got += n;
        }
    });
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::int64_t char_ns = 10 * 1000000000LL / baud;
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const std::int64_t t0 = Now_Ns();
    const unsigned char xs[512] = {};
    for (long i = 0; i < chars;) {
        // This wake-up's characters: the next one, and those ending within
        // batch_ns of it.
        const std::int64_t first = t0 + (i + 1) * char_ns;
        long k = 1;
        while (i + k < chars && k < static_cast<long>(sizeof xs) && t0 + (i + k + 1) * char_ns <= first + batch_ns) ++k;
        const std::int64_t deadline = t0 + (i + k) * char_ns;
        const std::int64_t wake = deadline - spin_ns;
        timespec ts{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        while (Now_Ns() < deadline) {
        }
        if (::write(master, xs, static_cast<std::size_t>(k)) != k) break;
        i += k;
    }
    const std::int64_t t1 = Now_Ns();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    reader.join();
    const std::int64_t cpu = (c1.tv_sec - c0.tv_sec) * 1000000000LL + (c1.tv_nsec - c0.tv_nsec);
    std::printf("ok=1 chars=%ld char_ns=%lld spin_ns=%lld batch_ns=%lld cpu_ns=%lld wall_ns=%lld\n", chars,
                static_cast<long long>(char_ns), static_cast<long long>(spin_ns), static_cast<long long>(batch_ns), static_cast<long long>(cpu),
                static_cast<long long>(t1 - t0));
    ::close(slave);
    ::close(master);
}

// What a pty's hand-over costs by itself: one byte written on one end, a
// thread on the other end waiting in poll reads it and writes it back, the
// first end waits in poll for it. Every exchange on the emulated line pays
// this round trip on top of its line time, whatever the host and the
// terminal do.
void Run_Round_Trip(long trips) {
    int master = -1, slave = -1;
    if (!Open_Pty(&master, &slave)) return;
    std::thread echo([slave, trips] {
        unsigned char b = 0;
        for (long i = 0; i < trips; ++i) {
            pollfd p{slave, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1 || ::read(slave, &b, 1) != 1 || ::write(slave, &b, 1) != 1) return;
        }
    });
    std::vector<std::int64_t> times;
    times.reserve(static_cast<std::size_t>(trips));
    for (long i = 0; i < trips; ++i) {
        const unsigned char b = 'x';
        unsigned char back = 0;
        const std::int64_t t0 = Now_Ns();
        if (::write(master, &b, 1) != 1) break;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1 || ::read(master, &back, 1) != 1) break;
        times.push_back(Now_Ns() - t0);
    }
    echo.join();
    ::close(slave);
    ::close(master);
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    std::printf("ok=1 trips=%zu p50_ns=%lld p99_ns=%lld\n", times.size(),
                static_cast<long long>(times[times.size() / 2]), static_cast<long long>(times[times.size() * 99 / 100]));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--variant") o.variant = v;
        else if (k == "--port") o.port = v;
        else if (k == "--case") o.kase = v;
        else if (k == "--count") o.count = std::atol(v.c_str());
        else if (k == "--task") o.task = v;
        else if (k == "--baud") o.baud = std::atol(v.c_str());
        else if (k == "--spin-ns") o.spin_ns = std::atol(v.c_str());
        else if (k == "--batch-ns") o.batch_ns = std::atol(v.c_str());
        else if (k == "--script") o.script = v;
        else if (k == "--out") o.out = v;
        else if (k == "--wait")
            o.wait_ms = static_cast<std::uint32_t>(std::atol(v.c_str()));
        else {
            std::fprintf(stderr, "bench_compare_host: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    Result r;
    if (o.variant == "vek") {
        r = Run_Vek(o);
    } else if (o.variant == "floor") {
        r = Run_Floor(o, false);
    } else if (o.variant == "floor-blocking") {
        r = Run_Floor(o, true);
    } else if (o.variant == "pacing") {
        Run_Pacing(o.count, o.baud > 0 ? o.baud : 115200, o.spin_ns, o.batch_ns);
        return 0;
    } else if (o.variant == "round-trip") {
        Run_Round_Trip(o.count);
        return 0;
    } else {
        std::fprintf(stderr, "bench_compare_host: --variant vek|floor|floor-blocking|pacing|round-trip\n");
        return 2;
    }
    Print(r);
    return r.ok ? 0 : 1;
}
