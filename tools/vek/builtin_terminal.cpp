#include "builtin_terminal.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pty_server.h"
#include "terminal.h"
#include "terminal_line.h"
#include "terminal_state.h"

namespace vek::cli {
namespace {

std::unique_ptr<sim::PtyServer> g_server;

constexpr const char* kBuiltinIdentifiers[] = {"SIM01", "SIM02", "SIM03"};

// A small terminal worth looking at: names, values, records in two files.
sim::TerminalState Builtin_State() {
    sim::TerminalState state = sim::Sample_State(25, 5);
    state.files[0].name = "ORDERS";
    sim::Fill_Sample(state.files[1], 4, 2);
    state.files[1].name = "STOCK";
    state.date = "22-12-26";
    state.time = "12:00:00";
    state.identifier = "SIM01";
    state.scan_data = "4006381333931";
    state.amble1 = "PRE";
    state.amble2 = "POST";
    return state;
}

}  // namespace

std::string Start_Builtin_Terminal(const GlobalOptions& options) {
    sim::LineFormat format;
    format.baud = options.baud;
    format.data_bits = options.data_bits;
    format.stop_half_bits = options.stop_bits == 0 ? 2 : options.stop_bits == 1 ? 3 : 4;
    format.parity = options.parity;
    sim::PtyOptions pty_options;
    pty_options.line_time = true;  // as slow as the real line would be
    if (options.multi_drop) {
        // A shared line of three terminals, so that a selection has others
        // to pass over; each holds its own identifier and order file.
        std::vector<sim::Terminal> terminals;
        for (const char* id : kBuiltinIdentifiers) {
            sim::TerminalState state = Builtin_State();
            state.identifier = id;
            state.files[0].name = std::string("ORD") + id;
            terminals.emplace_back(state, format);
        }
        g_server = std::make_unique<sim::PtyServer>(sim::TerminalLine::Multi_Drop(std::move(terminals)), pty_options);
    } else {
        g_server = std::make_unique<sim::PtyServer>(sim::Terminal(Builtin_State(), format), pty_options);
    }
    std::string error;
    if (!g_server->Start(&error)) {
        std::fprintf(stderr, "vek: cannot start the built-in simulated terminal: %s\n", error.c_str());
        g_server.reset();
        return {};
    }
    if (options.multi_drop) {
        Say("vek: --port sim: the built-in multi-drop line (terminals SIM01, SIM02, SIM03) on %s\n",
            g_server->Slave_Path().c_str());
    } else {
        Say("vek: --port sim: the built-in simulated terminal on %s\n", g_server->Slave_Path().c_str());
    }
    return g_server->Slave_Path();
}

void Stop_Builtin_Terminal() {
    if (g_server) g_server->Stop();
    g_server.reset();
}

}  // namespace vek::cli
