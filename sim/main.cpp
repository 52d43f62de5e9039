// vek-sim: the simulated terminal on a pseudo-terminal. Prints the slave
// path as its first line, then serves until killed (or one session with
// --once), or serves a raw TCP port with --tcp. With --drop, several terminals share the line as on a
// multi-drop bus; with --count, many independent terminals are served from this one process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "delay_relay.h"
#include "fault.h"
#include "line_options.h"
#include "pty_server.h"
#include "tcp_fleet.h"
#include "tcp_server.h"
#include "state_folder.h"
#include "terminal.h"
#include "terminal_line.h"

namespace {

const char kAbout[] =
    "usage: vek-sim [options]\n"
    "Runs a simulated terminal on a pseudo-terminal and prints its path.\n";

// Identifiers also name the state sub-folders, so they are kept to
// characters that are safe in a file name on every system.
// The character of text at *at (a whole UTF-8 sequence when valid), as a
// message shows it: printable ASCII and UTF-8 letters as they are, any
// other byte as \xHH, so that nothing printed acts on the user's terminal.
std::string Shown_Character(const std::string& text, std::size_t* at) {
    const auto lead = static_cast<unsigned char>(text[*at]);
    std::size_t n = 1;
    if (lead >= 0xC2 && lead < 0xE0) n = 2;
    else if (lead >= 0xE0 && lead < 0xF0) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    if (*at + n > text.size()) n = 1;
    for (std::size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(text[*at + i]) & 0xC0) != 0x80) n = 1;
    }
    const std::size_t start = *at;
    *at += n;
    // C1 controls (U+0080-U+009F) are control bytes too.
    const bool c1 = n == 2 && lead == 0xC2 && static_cast<unsigned char>(text[start + 1]) < 0xA0;
    if ((n > 1 && !c1) || (lead > 0x20 && lead < 0x7F)) return text.substr(start, n);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = start; i < *at; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// The identifier as a message shows it.
std::string Shown_Identifier(const std::string& id) {
    std::string out;
    for (std::size_t at = 0; at < id.size();) out += Shown_Character(id, &at);
    return out;
}

bool Parse_Drops(const std::string& list, std::vector<std::string>* out, std::string* error) {
    out->clear();
    std::set<std::string> seen;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The characters first: a name of letters from beyond ASCII is no
        // identifier, whatever its length in bytes.
        std::size_t characters = 0;
        for (std::size_t at = 0; at < id.size();) {
            const char c = id[at];
            const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                            c == '_';
            const std::string shown = Shown_Character(id, &at);
            ++characters;
            if (!ok) {
                const bool escaped = shown.size() > 1 && shown[0] == '\\';
                *error = "identifier '" + Shown_Identifier(id) + "': letters, digits, '-' and '_' only; character " +
                         std::to_string(characters) + " is " + (escaped ? shown : "'" + shown + "'");
                return false;
            }
        }
        if (id.empty() || id.size() > 8) {
            *error = id.empty() ? std::string("identifiers have 1 to 8 characters; an empty one in '") +
                                      Shown_Identifier(list) + "'"
                                : "identifier '" + id + "': identifiers have 1 to 8 characters";
            return false;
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

// A standard descriptor the simulator was started without is opened onto
// /dev/null first: otherwise the pseudo-terminal would take its number and
// the trace or the path printed would reach the host as the terminal's
// bytes.
void Guard_Standard_Streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null == fd) continue;
        if (null >= 0 && ::dup2(null, fd) == fd) {
            ::close(null);
            continue;
        }
        std::_Exit(2);  // nowhere safe to say so
    }
}

// The most terminals one process serves: each takes a few descriptors, and
// a pty each of the system's (4096 by default on Linux).
constexpr unsigned long kMaxCount = 4096;

// Raises the soft limit on open descriptors to the hard one when `need`
// exceeds it; says so when even the hard limit is short.
void Make_Room_For_Descriptors(unsigned long need) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= need) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_max < need) {
        std::fprintf(stderr,
                     "vek-sim: warning: the terminals may need %lu descriptors, but this process may open only %lu "
                     "(ulimit -Hn); some may not start or not take a host\n",
                     need, static_cast<unsigned long>(limit.rlim_max));
    }
}

void Print_Trace(const vek::sim::TraceByte& t, const char* who) {
    // Host bytes show the parity the host's port had (mark, space and odd
    // can be told on a pty; even reads as none).
    static const char* const kParity[] = {"", " none", " odd", " even", " mark", " space"};
    const char* parity = t.from_host ? kParity[static_cast<int>(t.parity)] : "";
    // The layout of vek --trace (a line of one byte), so that the two
    // dumps of one conversation read alike; the parity follows.
    const char shown = t.value >= 0x20 && t.value < 0x7F ? static_cast<char>(t.value) : '.';
    std::fprintf(stderr, "%10.3f ms %shost %c %02X%45s  %c%s%s\n", static_cast<double>(t.time_ns) / 1e6, who,
                 t.from_host ? '>' : '<', t.value, "", shown, parity, t.parity_error ? " (parity error)" : "");
}

// Exit status 2 marks a bad command line; failures to load, start or save give 1.
int Usage_Error(const std::string& msg) {
    std::fprintf(stderr, "vek-sim: %s\n(vek-sim --help lists the options)\n", msg.c_str());
    return 2;
}

// A CLI11 check from a parser that says what is wrong with a value.
CLI::Validator Checked(std::function<bool(const std::string&, std::string*)> parse) {
    // CLI11 takes an empty string as "value accepted" and any other string as the error text, so
    // the parser's message is passed on only when it returns false.
    return CLI::Validator(
        [parse](std::string& v) {
            std::string error;
            return parse(v, &error) ? std::string() : error;
        },
        "");
}

}  // namespace

int main(int argc, char** argv) {
    Guard_Standard_Streams();
    using namespace vek::sim;
    LineFormat format;
    FaultPlan faults;
    PtyOptions options;
    options.line_time = true;
    std::string state_dir;
    std::vector<std::string> drops;
    bool trace = false, sample = false, tcp = false, no_line_time = false;
    std::uint16_t tcp_port = 0;
    unsigned long count = 0;  // 0: one terminal (or one line of --drop)
    unsigned long sample_records = 0, sample_fields = 0;
    vek::line::LineFormat line_format;
    DelayOptions delay;
    bool delay_given = false;

    CLI::App app{"the simulated terminal", "vek-sim"};
    // An option given twice takes the last value, as it always has.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("-V,--version", std::string("vek-sim ") + VEK_SIM_VERSION, "print the version and exit");
    app.add_option("--state", state_dir,
                   "load the terminal's state from DIR, save it there at exit;\n"
                   "a download keeps DIR/task.txt (the task received, as a\n"
                   "task file), DIR/freetask.txt and DIR/task_blocks.txt\n"
                   "up to date after every step")
        ->type_name("DIR");
    app.add_option_function<std::string>(
           "--drop", [&drops](const std::string& v) { std::string e; Parse_Drops(v, &drops, &e); },
           "a multi-drop line of terminals with these identifiers\n"
           "(1 to 8 letters, digits, - or _); none answers until the host\n"
           "sends SYN 'M' 'D' at space parity and selects one with\n"
           "SYN ENQ ID at mark parity. With --state each keeps its\n"
           "state in DIR/ID/")
        ->type_name("ID,ID,...")
        ->check(Checked([](const std::string& v, std::string* error) {
            std::vector<std::string> ids;
            return Parse_Drops(v, &ids, error);
        }));
    app.add_option_function<std::string>(
           "--sample",
           [&](const std::string& v) {
               const auto comma = v.find(',');
               vek::line::Parse_Unsigned(v.substr(0, comma), 65535, &sample_records);
               vek::line::Parse_Unsigned(v.substr(comma + 1), 99, &sample_fields);
               sample = true;
           },
           "data file 0 holds R sample records of F fields")
        ->type_name("R,F")
        ->check(Checked([](const std::string& v, std::string* error) {
            const auto comma = v.find(',');
            unsigned long n = 0;
            const bool ok = comma != std::string::npos && vek::line::Parse_Unsigned(v.substr(0, comma), 65535, &n) &&
                            vek::line::Parse_Unsigned(v.substr(comma + 1), 99, &n);
            if (!ok) *error = "'" + v + "': RECORDS,FIELDS; at most 65535,99";
            return ok;
        }));
    vek::line::Add_Line_Format(app, line_format);
    app.add_flag("--no-line-time", no_line_time, "answer at once instead of at the line's speed");
    std::vector<std::string> fault_rules;
    app.add_option("--fault", fault_rules,
                   "inject a fault (repeatable), e.g. nak@command:RD,\n"
                   "badsum@field:3, silent@online:u#*, hold,\n"
                   "nak@block:CF1.2#1-3 (the second line of form 1 refused\n"
                   "3 times), silent@prompt:CGV.1, silent@closing:CGC,\n"
                   "silent@select:B7 (every terminal of a --drop line gets\n"
                   "its own copy)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("RULE")
        ->check(Checked([](const std::string& v, std::string* error) {
            FaultPlan scratch;
            return Parse_Fault(v, scratch, error);
        }));
    vek::line::Add_Number(app, "--tcp", tcp_port, 0, 65535, "a port from 0 to 65535",
                          "serve on a raw TCP port of 127.0.0.1 instead (0: any free\n"
                          "port) and print the host's port name, socket://127.0.0.1:PORT;\n"
                          "one host connection at a time; not with --drop",
                          "PORT")
        ->each([&tcp](const std::string&) { tcp = true; });
    app.add_option_function<std::string>(
           "--delay",
           [&](const std::string& v) {
               Parse_Delay(v, &delay, nullptr);
               delay_given = true;
           },
           "with --tcp: a network between host and terminals; each\n"
           "byte arrives MS ms after it was sent, either way, plus a\n"
           "random 0 to JITTER_MS more (drawn for each piece read),\n"
           "never before a byte sent ahead of it. 0 to 10000 ms each,\n"
           "up to 3 decimals (a round trip of 5 ms: --delay 2.5)")
        ->type_name("MS[:JITTER_MS]")
        ->check(Checked([](const std::string& v, std::string* error) { return Parse_Delay(v, nullptr, error); }));
    vek::line::Add_Number(app, "--count", count, 1, kMaxCount, "a number of terminals from 1 to 4096",
                          "serve N independent terminals from this process: with\n"
                          "--tcp on ports PORT to PORT+N-1 (--tcp 0: N free ports),\n"
                          "else on N pseudo-terminals; one port name per line, in\n"
                          "order. With --state terminal I (from 0) keeps its state\n"
                          "in DIR/I/; each has its own copy of --fault and --sample;\n"
                          "not with --drop",
                          "N");
    app.add_flag("--once", options.once,
                 "serve one host session, then exit (not with --drop:\n"
                 "a multi-drop host opens the port for every frame)");
    app.add_flag("--trace", trace,
                 "hex dump of every byte on stderr, laid out as vek --trace\n"
                 "(ms since start, host > for the host's bytes, host < for\n"
                 "the terminal's), each host byte with the parity it came at");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s%s", kAbout, vek::line::Options_Help(app, nullptr, 21).c_str());
        return 0;
    } catch (const CLI::CallForVersion& v) {
        std::printf("%s\n", v.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        const std::vector<std::string> rest = app.remaining();
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !rest.empty()) {
            return Usage_Error("unknown option " + rest[0]);
        }
        return Usage_Error(e.what());
    }
    for (const std::string& rule : fault_rules) {
        std::string error;
        if (!Parse_Fault(rule, faults, &error)) return Usage_Error(error);
    }
    options.line_time = !no_line_time;
    format.baud = line_format.baud;
    format.data_bits = line_format.data_bits;
    format.stop_half_bits = line_format.stop_bits == 0 ? 2 : line_format.stop_bits == 1 ? 3 : 4;
    format.parity = line_format.parity;

    if (options.once && !drops.empty()) return Usage_Error("--once does not go with --drop");
    if (tcp && !drops.empty()) return Usage_Error("--tcp does not go with --drop (TCP carries no parity)");

    if (count > 0 && !drops.empty()) return Usage_Error("--count does not go with --drop (a multi-drop line is one port)");
    if (delay_given && !tcp) return Usage_Error("--delay needs --tcp (it delays the bytes of a network port)");

    // One terminal, one per identifier, or --count of them; each loads its
    // own folder.
    const bool multi_drop = !drops.empty();
    const bool fleet = count > 0;
    std::vector<std::string> names = drops;
    for (unsigned long i = 0; i < count; ++i) names.push_back(std::to_string(i));
    if (names.empty()) names.push_back("");
    std::vector<std::string> folders;
    std::vector<Terminal> terminals;
    for (const std::string& id : names) {
        std::string folder = state_dir;
        if (!folder.empty() && !id.empty()) folder = (std::filesystem::path(state_dir) / id).string();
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
        options.trace = [](const TraceByte& t) { Print_Trace(t, ""); };
    }

    // Signals are taken by one thread with sigwait; the server threads
    // inherit the blocked mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    // A terminal on TCP takes a listening socket, a host's connection and
    // one turned away; on a pty the master, a slave, an inotify descriptor
    // and a wake pipe.
    const bool delayed = tcp && delay.Any();
    if (fleet) {
        const unsigned long each =
            tcp ? TcpFleet::kDescriptorsPerTerminal + (delayed ? DelayRelay::kDescriptorsPerTerminal : 0) : 5;
        Make_Room_For_Descriptors(count * each + 64);
    }

    std::vector<std::unique_ptr<PtyServer>> ptys;
    std::unique_ptr<TcpServer> net;
    std::unique_ptr<TcpFleet> fleet_net;
    std::string err;
    // With a delay the host's ports are the relay's, taken first so that
    // the terminals' own (free ports) cannot take one of them.
    std::unique_ptr<DelayRelay> relay;
    if (delayed) {
        relay = std::make_unique<DelayRelay>(delay);
        if (!relay->Listen(tcp_port, fleet ? count : 1, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            return 1;
        }
        tcp_port = 0;
    }
    if (tcp && fleet) {
        FleetOptions fleet_options;
        fleet_options.line_time = options.line_time;
        fleet_options.once = options.once;
        if (trace) {
            fleet_options.trace = [](std::size_t i, const TraceByte& t) {
                Print_Trace(t, ("#" + std::to_string(i) + " ").c_str());
            };
        }
        fleet_net = std::make_unique<TcpFleet>(std::move(terminals), std::move(fleet_options));
        if (!fleet_net->Start(tcp_port, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            return 1;
        }
        if (!relay) {
            for (std::size_t i = 0; i < fleet_net->Size(); ++i) std::printf("%s\n", fleet_net->Port_Name(i).c_str());
        }
    } else if (tcp) {
        net = std::make_unique<TcpServer>(TerminalLine(std::move(terminals[0])), options);
        if (!net->Start(tcp_port, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            return 1;
        }
        if (!relay) std::printf("%s\n", net->Port_Name().c_str());
    } else if (multi_drop) {
        ptys.push_back(std::make_unique<PtyServer>(TerminalLine::Multi_Drop(std::move(terminals)), options));
    } else {
        for (std::size_t i = 0; i < terminals.size(); ++i) {
            PtyOptions own = options;
            if (trace && fleet) {
                own.trace = [i](const TraceByte& t) { Print_Trace(t, ("#" + std::to_string(i) + " ").c_str()); };
            }
            ptys.push_back(std::make_unique<PtyServer>(TerminalLine(std::move(terminals[i])), own));
        }
    }
    if (relay) {
        std::vector<std::uint16_t> inner;
        if (fleet_net) {
            for (std::size_t i = 0; i < fleet_net->Size(); ++i) inner.push_back(fleet_net->Port(i));
        } else {
            inner.push_back(net->Port());
        }
        if (!relay->Start(inner, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            return 1;
        }
        for (std::size_t i = 0; i < relay->Size(); ++i) std::printf("%s\n", relay->Port_Name(i).c_str());
    }
    for (std::size_t i = 0; i < ptys.size(); ++i) {
        if (!ptys[i]->Start(&err)) {
            if (fleet) {
                std::fprintf(stderr, "vek-sim: terminal %zu: %s\n", i, err.c_str());
            } else {
                std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            }
            return 1;
        }
    }
    for (const auto& pty : ptys) std::printf("%s\n", pty->Slave_Path().c_str());
    std::fflush(stdout);

    std::thread signals([&ptys, &net, &fleet_net, &relay, sigs] {
        int sig = 0;
        sigwait(&sigs, &sig);
        for (const auto& pty : ptys) pty->Request_Stop();
        if (net) net->Request_Stop();
        if (fleet_net) fleet_net->Request_Stop();
        if (relay) relay->Request_Stop();
    });

    // Until every terminal has ended (a signal ends them all).
    for (const auto& pty : ptys) pty->Wait();
    if (net) net->Wait();
    if (fleet_net) fleet_net->Wait();
    // What the terminals sent last is still on its way to the hosts (a
    // session's last answer, the bytes before a hang-up).
    if (relay) relay->Finish(2 * (delay.delay_ns + delay.jitter_ns) + 500000000);
    // Wake the signal thread if no signal came (the session ended), so it
    // ends and is joined instead of being left blocked at exit.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
    for (std::size_t i = 0; i < ptys.size(); ++i) {
        ptys[i]->Stop();
        if (!ptys[i]->Hung_Up()) continue;
        if (fleet) {
            std::fprintf(stderr, "vek-sim: terminal %zu: line hung up (fault)\n", i);
        } else {
            std::fprintf(stderr, "vek-sim: line hung up (fault)\n");
        }
    }
    if (net) net->Stop();
    if (fleet_net) fleet_net->Stop();
    int rc = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folders[i].empty()) continue;
        const auto state_of = [](Terminal& t) { return t.State(); };
        TerminalState final_state;
        if (fleet_net) {
            final_state = fleet_net->With_Terminal(i, state_of);
        } else if (net) {
            final_state = net->With_Terminal(state_of);
        } else if (multi_drop) {
            final_state = ptys[0]->With_Line([i](TerminalLine& l) { return l.At(i).State(); });
        } else {
            final_state = ptys[i]->With_Terminal(state_of);
        }
        if (!Save_State(folders[i], final_state, &err)) {
            std::fprintf(stderr, "vek-sim: %s\n", err.c_str());
            rc = 1;
        }
    }
    std::fflush(stderr);
    return rc;
}
