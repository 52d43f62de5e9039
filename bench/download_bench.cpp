// Download of a task file against the simulated terminal on a
// pseudo-terminal, with the terminal's half-duplex line-time emulation
// (every byte, either way, holds the line for one character time) or
// without it.
//
// Reports, per case (the best and the median of the runs):
//   ratio      wall time from the call to the offline byte (ESC), over the
//              line-time bound of every byte that crossed the line before
//              it (host's and terminal's, one character time each)
//   turnaround the host's share of the excess: from the read that completed
//              an answer to the host's next write, summed over the call
//   rest       what is left of the excess: the terminal's own reaction
//              times and the pty between the two
// What the terminal stored is checked byte for byte against the file.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/context.h"
#include "pty_server.h"
#include "task_text.h"
#include "terminal.h"
#include "vek/vek.h"

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned kWaitMs = 1000;

struct Case {
    const char* name;
    bool line_time;
    std::uint32_t baud;
};

const Case kCases[] = {
    {"9600", true, 9600},
    {"115200", true, 115200},
    {"off", false, 115200},
};

struct Wire {
    std::uint64_t out_bytes = 0;
    std::uint64_t in_bytes = 0;
    // The ESC that ends the download: when, and the bytes before it.
    std::uint64_t esc_ns = 0;
    std::uint64_t out_before_esc = 0;
    std::uint64_t in_before_esc = 0;
    // Host turnaround: from the read that completed an answer to the next write.
    std::uint64_t last_in_ns = 0;
    bool in_since_out = false;
    std::uint64_t turn_sum_ns = 0;
    std::uint64_t turn_max_ns = 0;
    std::uint64_t turns = 0;
    std::uint64_t writes = 0;
};

void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char* bytes, size_t count, uint64_t time_ns) {
    auto* w = static_cast<Wire*>(ctx);
    if (direction == VEK_TRACE_IN) {
        w->in_bytes += count;
        w->last_in_ns = time_ns;
        w->in_since_out = true;
        return;
    }
    if (count == 1 && bytes[0] == kEsc) {
        w->esc_ns = time_ns;
        w->out_before_esc = w->out_bytes;
        w->in_before_esc = w->in_bytes;
    }
    if (w->in_since_out) {
        const std::uint64_t turn = time_ns - w->last_in_ns;
        w->turn_sum_ns += turn;
        w->turn_max_ns = std::max(w->turn_max_ns, turn);
        ++w->turns;
        w->in_since_out = false;
    }
    ++w->writes;
    w->out_bytes += count;
}

std::int64_t Clock_Ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string Read_Whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Run {
    bool ok = false;
    double call_ms = 0;
    double bound_ms = 0;
    double turn_ms = 0;
    double turn_max_us = 0;
    std::uint64_t host = 0;
    std::uint64_t term = 0;
    std::uint64_t turns = 0;
};

Run Run_Once(const Case& c, const std::string& task, const std::string& expected) {
    Run run;
    vek::Reset_Library();
    vek::sim::LineFormat format;
    format.baud = c.baud;
    vek::sim::PtyOptions options;
    options.line_time = c.line_time;
    vek::sim::PtyServer server(vek::sim::Terminal(vek::sim::TerminalState(), format), options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "bench_download: cannot start the simulated terminal: %s\n", error.c_str());
        return run;
    }
    if (VEK_Remot_Set_Comm(server.Slave_Path().c_str(), static_cast<int>(c.baud), 8, 0, 0) != 1) return run;
    VEK_Remot_Open_Comm();
    VEK_Wait_Time(kWaitMs);

    Wire wire;
    VEK_Set_Trace_Handler(&On_Trace, &wire);
    const std::int64_t wall0 = Clock_Ns();
    const int result = VEK_Download_File(task.c_str());
    VEK_Set_Trace_Handler(nullptr, nullptr);
    VEK_Remot_Close_Comm();
    const std::string stored = server.With_Terminal([](vek::sim::Terminal& t) { return vek::sim::Task_File_Text(t.State()); });
    server.Stop();
    if (result != 1 || wire.esc_ns == 0) {
        std::printf("%-7s download failed (result %d, error %d)\n", c.name, result, VEK_Get_Last_Error());
        return run;
    }
    if (stored != expected) {
        std::printf("%-7s the terminal stored something else than the file\n", c.name);
        return run;
    }
    run.ok = true;
    run.call_ms = static_cast<double>(static_cast<std::int64_t>(wire.esc_ns) - wall0) / 1e6;
    run.host = wire.out_before_esc;
    run.term = wire.in_before_esc;
    run.bound_ms = static_cast<double>((run.host + run.term) * static_cast<std::uint64_t>(format.Char_Time_Ns())) / 1e6;
    run.turn_ms = static_cast<double>(wire.turn_sum_ns) / 1e6;
    run.turn_max_us = static_cast<double>(wire.turn_max_ns) / 1e3;
    run.turns = wire.turns;
    return run;
}

bool Run_Case(const Case& c, const std::string& task, int runs) {
    const std::string expected = Read_Whole(task);
    std::vector<Run> done;
    for (int i = 0; i < runs; ++i) {
        Run r = Run_Once(c, task, expected);
        if (!r.ok) return false;
        done.push_back(r);
    }
    const auto by_time = [](const Run& a, const Run& b) { return a.call_ms < b.call_ms; };
    std::sort(done.begin(), done.end(), by_time);
    const Run& best = done.front();
    const Run& median = done[done.size() / 2];
    std::printf("%-7s host %5llu B  term %5llu B  exchanges %4llu", c.name, static_cast<unsigned long long>(best.host),
                static_cast<unsigned long long>(best.term), static_cast<unsigned long long>(best.turns));
    if (c.line_time) {
        std::printf("  bound %8.1f ms  best %8.1f ms ratio %.4f  median %8.1f ms ratio %.4f", best.bound_ms, best.call_ms,
                    best.call_ms / best.bound_ms, median.call_ms, median.call_ms / median.bound_ms);
        const double excess = median.call_ms - median.bound_ms;
        std::printf("  excess %.1f ms = turnaround %.1f ms (max %.0f us) + rest %.1f ms\n", excess, median.turn_ms,
                    median.turn_max_us, excess - median.turn_ms);
    } else {
        std::printf("  best %8.2f ms  median %8.2f ms  turnaround %.2f ms (max %.0f us)\n", best.call_ms, median.call_ms,
                    median.turn_ms, median.turn_max_us);
    }
    return true;
}

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: bench_download [--case 9600|115200|off|all] [--task FILE] [--runs N]\n"
                 "  --case C     one case (repeatable); all by default\n"
                 "  --task FILE  the task file (default: samples/full.tsk)\n"
                 "  --runs N     runs per case (default 3); the best and the median are shown\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const Case*> chosen;
    std::string task = VEK_SAMPLES_DIR "/full.tsk";
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        }
        if (a == "--case" && i + 1 < argc) {
            const std::string v = argv[++i];
            bool found = false;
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
        } else if (a == "--task" && i + 1 < argc) {
            task = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 100) {
                Usage(stderr);
                return 2;
            }
            runs = static_cast<int>(n);
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (chosen.empty()) {
        for (const Case& c : kCases) chosen.push_back(&c);
    }
    std::printf("download of %s, %d runs per case; goal: ratio <= 1.05 at 9600\n", task.c_str(), runs);
    bool ok = true;
    for (const Case* c : chosen) ok = Run_Case(*c, task, runs) && ok;
    return ok ? 0 : 1;
}
