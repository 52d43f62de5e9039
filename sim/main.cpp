// vek-sim: the simulated terminal on a pseudo-terminal. Prints the slave
// path as its first line, then serves until killed (or one session with
// --once), or serves a raw TCP port with --tcp. With --drop, several terminals share the line as on a
// multi-drop bus.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "fault.h"
#include "pty_server.h"
#include "tcp_server.h"
#include "state_folder.h"
#include "terminal.h"
#include "terminal_line.h"

namespace {

const char kUsage[] =
    "usage: vek-sim [options]\n"
    "Runs a simulated terminal on a pseudo-terminal and prints its path.\n"
    "  --state DIR          load the terminal's state from DIR, save it there at exit;\n"
    "                       a download keeps DIR/task.txt (the task received, as a\n"
    "                       task file), DIR/freetask.txt and DIR/task_blocks.txt\n"
    "                       up to date after every step\n"
    "  --drop ID,ID,...     a multi-drop line of terminals with these identifiers\n"
    "                       (1 to 8 letters, digits, - or _); none answers until the host\n"
    "                       sends SYN 'M' 'D' at space parity and selects one with\n"
    "                       SYN ENQ ID at mark parity. With --state each keeps its\n"
    "                       state in DIR/ID/\n"
    "  --sample R,F         data file 0 holds R sample records of F fields\n"
    "  --baud N             line speed for line-time emulation (default 9600)\n"
    "  --data-bits N        5 to 8 (default 8); 7 drops bit 7, 7-bit checksums\n"
    "  --stop-bits N        1, 1.5 or 2 (default 1)\n"
    "  --parity N           0 none, 1 odd, 2 even, 3 mark, 4 space (or n/o/e/m/s)\n"
    "  --no-line-time       answer at once instead of at the line's speed\n"
    "  --fault RULE         inject a fault (repeatable), e.g. nak@command:RD,\n"
    "                       badsum@field:3, silent@online:u#*, hold,\n"
    "                       nak@block:CF1.2#1-3 (the second line of form 1 refused\n"
    "                       3 times), silent@prompt:CGV.1, silent@closing:CGC,\n"
    "                       silent@select:B7 (every terminal of a --drop line gets\n"
    "                       its own copy)\n"
    "  --tcp PORT           serve on a raw TCP port of 127.0.0.1 instead (0: any free\n"
    "                       port) and print the host's port name, socket://127.0.0.1:PORT;\n"
    "                       one host connection at a time; not with --drop\n"
    "  --once               serve one host session, then exit (not with --drop:\n"
    "                       a multi-drop host opens the port for every frame)\n"
    "  --trace              hex dump of every byte on stderr\n"
    "  --help               this text\n";

bool Parse_Uint(const char* s, unsigned long max, unsigned long* out) {
    if (!s || !*s) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno || *end || v > max || s[0] == '-') return false;
    *out = v;
    return true;
}

// Identifiers also name the state sub-folders, so they are kept to
// characters that are safe in a file name on every system.
bool Parse_Drops(const std::string& list, std::vector<std::string>* out, std::string* error) {
    out->clear();
    std::set<std::string> seen;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (id.empty() || id.size() > 8) {
            *error = "identifiers have 1 to 8 characters";
            return false;
        }
        for (char c : id) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
            if (!ok) {
                *error = "identifier '" + id + "': letters, digits, '-' and '_' only";
                return false;
            }
        }
        if (!seen.insert(id).second) {
            *error = "identifier '" + id + "' given twice";
            return false;
        }
        out->push_back(id);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

int Usage_Error(const std::string& msg) {
    std::fprintf(stderr, "vek-sim: %s\n%s", msg.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vek::sim;
    LineFormat format;
    FaultPlan faults;
    PtyOptions options;
    options.line_time = true;
    std::string state_dir;
    std::vector<std::string> drops;
    bool trace = false, sample = false, tcp = false;
    std::uint16_t tcp_port = 0;
    unsigned long sample_records = 0, sample_fields = 0;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        unsigned long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--state") {
            const char* v = value();
            if (!v) return Usage_Error("--state needs a folder");
            state_dir = v;
        } else if (a == "--baud") {
            if (!Parse_Uint(value(), 4000000, &n) || n == 0) return Usage_Error("bad --baud");
            format.baud = static_cast<std::uint32_t>(n);
        } else if (a == "--data-bits") {
            if (!Parse_Uint(value(), 8, &n) || n < 5) return Usage_Error("bad --data-bits");
            format.data_bits = static_cast<int>(n);
        } else if (a == "--stop-bits") {
            const char* v = value();
            std::string s = v ? v : "";
            if (s == "1") format.stop_half_bits = 2;
            else if (s == "1.5" || s == "15") format.stop_half_bits = 3;
            else if (s == "2") format.stop_half_bits = 4;
            else return Usage_Error("bad --stop-bits");
        } else if (a == "--parity") {
            const char* v = value();
            std::string s = v ? v : "";
            const std::string letters = "noems";
            if (s.size() == 1 && s[0] >= '0' && s[0] <= '4') format.parity = s[0] - '0';
            else if (s.size() == 1 && letters.find(s[0]) != std::string::npos) format.parity = static_cast<int>(letters.find(s[0]));
            else return Usage_Error("bad --parity");
        } else if (a == "--drop") {
            const char* v = value();
            std::string list = v ? v : "";
            std::string error;
            if (!Parse_Drops(list, &drops, &error)) return Usage_Error("bad --drop: " + error);
        } else if (a == "--no-line-time") {
            options.line_time = false;
        } else if (a == "--fault") {
            const char* v = value();
            std::string err;
            if (!v) return Usage_Error("--fault needs a rule");
            if (!Parse_Fault(v, faults, &err)) return Usage_Error(err);
        } else if (a == "--tcp") {
            if (!Parse_Uint(value(), 65535, &n)) return Usage_Error("bad --tcp (a port, 0 to 65535)");
            tcp = true;
            tcp_port = static_cast<std::uint16_t>(n);
        } else if (a == "--once") {
            options.once = true;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "--sample") {
            const char* v = value();
            std::string s = v ? v : "";
            auto comma = s.find(',');
            if (comma == std::string::npos || !Parse_Uint(s.substr(0, comma).c_str(), 65535, &sample_records) ||
                !Parse_Uint(s.substr(comma + 1).c_str(), 99, &sample_fields))
                return Usage_Error("bad --sample (RECORDS,FIELDS; at most 65535,99)");
            sample = true;
        } else {
            return Usage_Error("unknown option " + a);
        }
    }

    if (options.once && !drops.empty()) return Usage_Error("--once does not go with --drop");
    if (tcp && !drops.empty()) return Usage_Error("--tcp does not go with --drop (TCP carries no parity)");

    // One terminal, or one per identifier; each loads its own folder.
    const bool multi_drop = !drops.empty();
    if (!multi_drop) drops.push_back("");
    std::vector<std::string> folders;
    std::vector<Terminal> terminals;
    for (const std::string& id : drops) {
        std::string folder = state_dir;
        if (!folder.empty() && multi_drop) folder = (std::filesystem::path(state_dir) / id).string();
        TerminalState state;
        if (!folder.empty() && std::filesystem::exists(folder)) {
            std::string err;
            if (!Load_State(folder, state, &err)) {
                std::fprintf(stderr, "vek-sim: %s: %s\n", folder.c_str(), err.c_str());
                return 1;
            }
        }
        if (multi_drop) state.identifier = id;
        if (sample) Fill_Sample(state.files[0], sample_records, sample_fields);
        Terminal terminal(std::move(state), format, faults);
        if (!folder.empty()) {
            // The task files follow the download as it goes; the rest of
            // the state is saved at exit.
            terminal.Set_Task_Listener([folder](const TerminalState& s) {
                std::string error;
                if (!Save_Task(folder, s, &error)) std::fprintf(stderr, "vek-sim: %s\n", error.c_str());
            });
        }
        folders.push_back(folder);
        terminals.push_back(std::move(terminal));
    }

    if (trace) {
        options.trace = [](const TraceByte& t) {
            // Host bytes show the parity the host's port had (mark, space
            // and odd can be told on a pty; even reads as none).
            static const char* const kParity[] = {"", " none", " odd", " even", " mark", " space"};
            const char* parity = t.from_host ? kParity[static_cast<int>(t.parity)] : "";
            std::fprintf(stderr, "%10.6f %s %02X%s%s\n", static_cast<double>(t.time_ns) / 1e9,
                         t.from_host ? "host->term" : "term->host", t.value, parity,
                         t.parity_error ? " (parity error)" : "");
        };
    }

    // Signals are taken by one thread with sigwait; the server thread
    // inherits the blocked mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    std::unique_ptr<PtyServer> pty;
    std::unique_ptr<TcpServer> net;
    TerminalLine line = multi_drop ? TerminalLine::Multi_Drop(std::move(terminals)) : TerminalLine(std::move(terminals[0]));
    std::string err;
    if (tcp) {
        net = std::make_unique<TcpServer>(std::move(line), options);
        if (!net->Start(tcp_port, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%s\n", net->Port_Name().c_str());
    } else {
        pty = std::make_unique<PtyServer>(std::move(line), options);
        if (!pty->Start(&err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%s\n", pty->Slave_Path().c_str());
    }
    std::fflush(stdout);

    std::thread signals([&pty, &net, sigs] {
        int sig = 0;
        sigwait(&sigs, &sig);
        if (pty) pty->Request_Stop();
        if (net) net->Request_Stop();
    });

    if (pty) {
        pty->Wait();
    } else {
        net->Wait();
    }
    // Wake the signal thread if no signal came (the session ended), so it
    // ends and is joined instead of being left blocked at exit.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    if (pty) {
        pty->Stop();
    } else {
        net->Stop();
    }
    if (pty && pty->Hung_Up()) std::fprintf(stderr, "vek-sim: line hung up (fault)\n");
    int rc = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].empty()) continue;
        TerminalState final_state = pty ? pty->With_Line([i](TerminalLine& l) { return l.At(i).State(); })
                                        : net->With_Terminal([](Terminal& t) { return t.State(); });
        if (!Save_State(folders[i], final_state, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            rc = 1;
        }
    }
    std::fflush(stderr);
    return rc;
}
