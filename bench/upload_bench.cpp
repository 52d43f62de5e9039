// Upload to a file against the simulated terminal on a pseudo-terminal, with
// the terminal's half-duplex line-time emulation (every byte, either way,
// holds the line for one character time) or without it.
//
// Reports, per case:
//   ratio     wall time from the call to the final ACK, over the line-time
//             bound of every byte that crossed the line before it (host's
//             and terminal's, one character time each)
//   host cpu  the calling thread's CPU time for the whole call, per field,
//             user and system apart (the kernel samples that split at its
//             tick; the sum is exact)
//   sim cpu   the simulated terminal's thread (the rest of the process) as
//             a share of the transfer's wall time
//   silence   the final silence wait (the ACK after the last field to the
//             ESC), kept out of the ratio: it is the wait time, not transfer
// Absolute CPU figures depend on the machine; bench/compare sets them
// against a bare write/poll/read host of the same run.
// The output file is checked byte for byte against the terminal's data.
#include <sys/resource.h>
#include "context/context.h"
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/link_state.h"
#include "pty_server.h"
#include "support/temp_folder.h"
#include "support/upload_expect.h"
#include "terminal.h"
#include "vek/vek.h"

namespace {

constexpr unsigned char kAck = 0x06;
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned kWaitMs = 50;
constexpr std::size_t kFields = 8;

struct Case {
    const char* name;
    bool line_time;
    std::uint32_t baud;
    std::size_t records;
};

const Case kCases[] = {
    {"9600", true, 9600, 300},
    {"115200", true, 115200, 3000},
    {"off", false, 115200, 10000},
};

// What the library's trace saw, kept in O(1) per event so that the trace
// costs the host next to nothing.
struct Wire {
    std::uint64_t out_bytes = 0;
    std::uint64_t in_bytes = 0;
    struct Out_Event {
        std::uint64_t time_ns = 0;
        std::size_t count = 0;
        unsigned char first = 0;
        std::uint64_t out_before = 0;  // host bytes before this event
        std::uint64_t in_before = 0;   // terminal bytes before this event
    };
    Out_Event last, previous;
    // The host's turnaround: from the read that completed an answer to the
    // next write. The emulated line takes up to one character time of it
    // for free, so it is shown on its own.
    std::uint64_t last_in_ns = 0;
    bool in_since_out = false;
    std::uint64_t turn_sum_ns = 0;
    std::uint64_t turn_max_ns = 0;
    std::uint64_t turns = 0;
};

void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t time_ns) {
    auto* w = static_cast<Wire*>(ctx);
    if (direction == VEK_TRACE_IN) {
        w->in_bytes += count;
        w->last_in_ns = time_ns;
        w->in_since_out = true;
        return;
    }
    if (w->in_since_out) {
        const std::uint64_t turn = time_ns - w->last_in_ns;
        w->turn_sum_ns += turn;
        w->turn_max_ns = turn > w->turn_max_ns ? turn : w->turn_max_ns;
        ++w->turns;
        w->in_since_out = false;
    }
    w->previous = w->last;
    w->last = {time_ns, count, bytes[0], w->out_bytes, w->in_bytes};
    w->out_bytes += count;
}

// The calling thread's user and system CPU time as the kernel accounts it.
struct Thread_Usage {
    std::int64_t user_ns = 0;
    std::int64_t sys_ns = 0;
};

std::int64_t Tv_Ns(const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000000 + static_cast<std::int64_t>(tv.tv_usec) * 1000;
}

Thread_Usage Thread_Now() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {Tv_Ns(ru.ru_utime), Tv_Ns(ru.ru_stime)};
}

std::int64_t Clock_Ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Without the trace: the library's own cost alone (for instruction
// counts), with no ratio and no silence, which need the trace's times.
bool g_untraced = false;

bool Run_Case(const Case& c, std::size_t records) {
    vek::Reset_Library();
    vek::test::TempFolder folder;
    folder.Write("UPLOAD.SET", "','\nLF\nNo\n");

    vek::sim::LineFormat format;
    format.baud = c.baud;
    vek::sim::PtyOptions options;
    options.line_time = c.line_time;
    vek::sim::PtyServer server(vek::sim::Terminal(vek::sim::Sample_State(records, kFields), format), options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "bench_upload: cannot start the simulated terminal: %s\n", error.c_str());
        return false;
    }
    if (VEK_Remot_Set_Comm(server.Slave_Path().c_str(), static_cast<int>(c.baud), 8, 0, 0) != 1) return false;
    VEK_Remot_Open_Comm();
    VEK_Wait_Time(kWaitMs);

    Wire wire;
    if (!g_untraced) VEK_Set_Trace_Handler(&On_Trace, &wire);
    const Thread_Usage use0 = Thread_Now();
    const std::int64_t cpu0 = Clock_Ns(CLOCK_THREAD_CPUTIME_ID);
    const std::int64_t proc0 = Clock_Ns(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t wall0 = Clock_Ns(CLOCK_MONOTONIC);
    const int result = VEK_Upload_File("0", "out.csv");
    const std::int64_t wall1 = Clock_Ns(CLOCK_MONOTONIC);
    const std::int64_t proc1 = Clock_Ns(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t cpu1 = Clock_Ns(CLOCK_THREAD_CPUTIME_ID);
    const Thread_Usage use1 = Thread_Now();
    VEK_Set_Trace_Handler(nullptr, nullptr);
    VEK_Remot_Close_Comm();

    const vek::sim::DataFile file = server.With_Terminal([](vek::sim::Terminal& t) { return t.State().files[0]; });
    server.Stop();
    const bool exact = folder.Read("out.csv") == vek::test::Expected_Output(file, {",", "\n", false});

    // The last host write is the ESC, the one before it the final ACK.
    const Wire::Out_Event& ack = wire.previous;
    const Wire::Out_Event& esc = wire.last;
    const double fields = static_cast<double>(records * kFields + 1);  // with the leading field
    if (g_untraced) {
        std::printf("%-7s %6zu rec  untraced  call %.1f ms  host cpu %.2f us/field  %s\n", c.name, records,
                    static_cast<double>(wall1 - wall0) / 1e6, static_cast<double>(cpu1 - cpu0) / 1e3 / fields,
                    result == 1 && exact ? "output exact" : "FAILED OR OUTPUT DIFFERS");
        return result == 1 && exact;
    }
    const bool shape_ok = result == 1 && esc.first == kEsc && esc.count == 1 && ack.first == kAck && ack.count == 1;
    if (!shape_ok) {
        std::printf("%-7s upload failed or unexpected ending (result %d)\n", c.name, result);
        return false;
    }
    const double cpu_us_per_field = static_cast<double>(cpu1 - cpu0) / 1e3 / fields;
    const double user_us_per_field = static_cast<double>(use1.user_ns - use0.user_ns) / 1e3 / fields;
    const double sys_us_per_field = static_cast<double>(use1.sys_ns - use0.sys_ns) / 1e3 / fields;
    // The rest of the process is the simulated terminal's thread.
    const double sim_share = static_cast<double>((proc1 - proc0) - (cpu1 - cpu0)) / static_cast<double>(wall1 - wall0);
    const double transfer_ms = static_cast<double>(static_cast<std::int64_t>(ack.time_ns) - wall0) / 1e6;
    const double silence_ms = static_cast<double>(esc.time_ns - ack.time_ns) / 1e6;
    const double call_ms = static_cast<double>(wall1 - wall0) / 1e6;
    const std::uint64_t host = ack.out_before;
    const std::uint64_t term = ack.in_before;
    std::printf("%-7s %6zu rec  host %7llu B  term %8llu B  transfer %10.1f ms", c.name, records,
                static_cast<unsigned long long>(host), static_cast<unsigned long long>(term), transfer_ms);
    if (c.line_time) {
        const double bound_ms = static_cast<double>((host + term) * static_cast<std::uint64_t>(format.Char_Time_Ns())) / 1e6;
        std::printf("  bound %10.1f ms  ratio %.4f", bound_ms, transfer_ms / bound_ms);
    } else {
        std::printf("  %25s  %6.1f us/field", "", transfer_ms * 1e3 / fields);
    }
    const double turn_us = wire.turns != 0 ? static_cast<double>(wire.turn_sum_ns) / 1e3 / static_cast<double>(wire.turns) : 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("  turnaround %.1f us (max %.0f)  host cpu %.2f us/field (user %.2f, system %.2f)  sim cpu %.1f %%  "
                "silence %.1f ms  call %.1f ms  peak rss %.1f MB  %s\n",
                turn_us, static_cast<double>(wire.turn_max_ns) / 1e3, cpu_us_per_field, user_us_per_field,
                sys_us_per_field, 100 * sim_share, silence_ms, call_ms, static_cast<double>(ru.ru_maxrss) / 1024,
                exact ? "output exact" : "OUTPUT DIFFERS");
    return exact;
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: bench_upload [--case 9600|115200|off|all] [--records N] [--untraced]\n"
                 "  --case C     one case (repeatable); all by default\n"
                 "  --records N  records of %zu fields instead of the case's own count\n"
                 "  --untraced   no trace handler: CPU only (no ratio, no silence)\n",
                 kFields);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const Case*> chosen;
    std::size_t records = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (a == "--case" && i + 1 < argc) {
            const std::string v = argv[++i];
            bool found = v == "all";
            for (const Case& c : kCases) {
                if (v == c.name || v == "all") {
                    chosen.push_back(&c);
                    found = true;
                }
            }
            if (!found) {
                Usage(stderr);
                return 2;
            }
        } else if (a == "--untraced") {
            g_untraced = true;
        } else if (a == "--records" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || n == 0 || n > vek::sim::kMaxRecords) {
                Usage(stderr);
                return 2;
            }
            records = n;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (chosen.empty()) {
        for (const Case& c : kCases) chosen.push_back(&c);
    }
    std::printf("upload of %zu-field records, wait time %u ms; goals: ratio to the line-time bound <= 1.005 at 9600, "
                "<= 1.02 at 115200, simulator cpu <= 10 %% of the wall time; host cpu against the floor: bench/compare\n",
                kFields, kWaitMs);
    bool ok = true;
    for (const Case* c : chosen) ok = Run_Case(*c, records != 0 ? records : c->records) && ok;
    return ok ? 0 : 1;
}
