#include "builtin_terminal.h"

#include <cstdio>
#include <memory>

#include "pty_server.h"
#include "terminal.h"
#include "terminal_state.h"

namespace vek::cli {
namespace {

std::unique_ptr<sim::PtyServer> g_server;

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

std::string Start_Builtin_Terminal(const Global_Options& options) {
    sim::LineFormat format;
    format.baud = options.baud;
    format.data_bits = options.data_bits;
    format.stop_half_bits = options.stop_bits == 0 ? 2 : options.stop_bits == 1 ? 3 : 4;
    format.parity = options.parity;
    sim::PtyOptions pty_options;
    pty_options.line_time = true;  // as slow as the real line would be
    g_server = std::make_unique<sim::PtyServer>(sim::Terminal(Builtin_State(), format), pty_options);
    std::string error;
    if (!g_server->Start(&error)) {
        std::fprintf(stderr, "vek: cannot start the built-in simulated terminal: %s\n", error.c_str());
        g_server.reset();
        return {};
    }
    std::fprintf(stderr, "vek: no --port given; using the built-in simulated terminal on %s\n",
                 g_server->Slave_Path().c_str());
    return g_server->Slave_Path();
}

void Stop_Builtin_Terminal() {
    if (g_server) g_server->Stop();
    g_server.reset();
}

}  // namespace vek::cli
