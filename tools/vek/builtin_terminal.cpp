/*
 * Runs a simulated terminal inside the program and carries its state from one run to the next.
 * Start_Builtin_Terminal locks the state folder, lays any saved state over the sample state, and
 * starts a pty server whose path it returns. Stop_Builtin_Terminal reads the terminals' final
 * state back, saves it and releases the lock. The two share the server, folder list and lock in
 * file-level variables, so a successful start needs a matching stop. Run_Reset takes the same lock
 * by itself and deletes what was saved.
 */
#include "builtin_terminal.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pty_server.h"
#include "state_folder.h"
#include "terminal.h"
#include "terminal_line.h"
#include "terminal_state.h"

namespace vek::cli {
namespace {

// Null while no terminal runs; Stop_Builtin_Terminal then has nothing to save.
std::unique_ptr<sim::PtyServer> g_server;
// The folders the running terminal's state is saved in (one per terminal;
// none when it is not kept), and the lock held meanwhile.
std::vector<std::string> g_folders;
// -1 means that no lock is held, either before a start or because there is no state folder.
int g_lock = -1;

// How long a run waits for another that uses the built-in terminal.
constexpr unsigned kLockWaitMs = 30000;

// Each identifier also names a state folder (line/SIM01) and an order file (ORDSIM01), so renaming
// one makes its saved state go unfound. The start message spells the three out again.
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

// Takes only absolute paths: an unset, empty or relative XDG_STATE_HOME falls back to HOME, so
// HOME=/home/u gives /home/u/.local/state/vek/sim. An empty result tells callers that no state can
// be kept.
std::string Builtin_State_Folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return {};
        base = std::string(home) + "/.local/state";
    }
    return base + "/vek/sim";
}

namespace {

// The kept state of one terminal over its sample state; false after saying
// why the run starts fresh.
bool Load_Kept(const std::string& folder, sim::TerminalState& state) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) return true;
    std::string why;
    // Loading goes into a copy, so a load that fails halfway leaves the caller's state as it was.
    sim::TerminalState kept = state;
    if (!sim::Load_State(folder, kept, &why)) {
        std::fprintf(stderr, "vek: --port sim: the state kept in %s cannot be read (%s); this run starts fresh "
                     "(vek --port sim reset removes it)\n", Shown(folder).c_str(), Shown(why).c_str());
        return false;
    }
    state = std::move(kept);
    return true;
}

}  // namespace

// Returns the path to open as the port, or an empty string after printing why it failed. On
// success the lock stays held until Stop_Builtin_Terminal.
std::string Start_Builtin_Terminal(const GlobalOptions& options) {
    sim::LineFormat format;
    format.baud = options.baud;
    format.data_bits = options.data_bits;
    // Counted in half bits so that one and a half stop bits stay a whole number: option 0 gives 2
    // halves, 1 gives 3, and anything else gives 4.
    format.stop_half_bits = options.stop_bits == 0 ? 2 : options.stop_bits == 1 ? 3 : 4;
    format.parity = options.parity;
    sim::PtyOptions pty_options;
    pty_options.line_time = true;  // as slow as the real line would be

    const std::string dir = Builtin_State_Folder();
    std::string kept_note = "; its state is not kept (no home folder): every run starts fresh";
    g_folders.clear();
    if (!dir.empty()) {
        std::string why;
        // Locked before any state is loaded, so that no other run can save between this run's load
        // and its own save.
        g_lock = Lock_State_Folder(dir, kLockWaitMs, &why);
        if (g_lock < 0) {
            std::fprintf(stderr, "vek: --port sim: %s\n", Shown(why).c_str());
            return {};
        }
        kept_note = "; state kept in " + dir + " (vek --port sim reset starts it fresh)";
    }
    // Passes the empty "no state" folder on as empty; joining it with a part would give a relative
    // path such as "terminal" in the working directory.
    const auto folder_of = [&dir](const std::string& part) {
        return dir.empty() ? std::string() : (std::filesystem::path(dir) / part).string();
    };
    if (options.multi_drop) {
        // A shared line of three terminals, so that a selection has others
        // to pass over; each holds its own identifier and order file.
        std::vector<sim::Terminal> terminals;
        for (const char* id : kBuiltinIdentifiers) {
            sim::TerminalState state = Builtin_State();
            state.identifier = id;
            state.files[0].name = std::string("ORD") + id;
            const std::string folder = folder_of(std::string("line/") + id);
            if (!folder.empty() && Load_Kept(folder, state)) g_folders.push_back(folder);
            // The line is always SIM01 to SIM03, whatever a run set.
            state.identifier = id;
            terminals.emplace_back(state, format);
        }
        // Stop_Builtin_Terminal pairs g_folders[i] with terminal i. If SIM02 failed to load, the
        // list would hold SIM01 and SIM03, and SIM02's state would land in SIM03's folder; so the
        // line is saved whole or not at all.
        if (g_folders.size() != terminals.size()) g_folders.clear();
        g_server = std::make_unique<sim::PtyServer>(sim::TerminalLine::Multi_Drop(std::move(terminals)), pty_options);
    } else {
        sim::TerminalState state = Builtin_State();
        const std::string folder = folder_of("terminal");
        if (!folder.empty() && Load_Kept(folder, state)) g_folders.push_back(folder);
        g_server = std::make_unique<sim::PtyServer>(sim::Terminal(state, format), pty_options);
    }
    std::string error;
    // A failed start undoes everything here, lock included, as the caller gets no path to work
    // with.
    if (!g_server->Start(&error)) {
        std::fprintf(stderr, "vek: cannot start the built-in simulated terminal: %s\n", error.c_str());
        g_server.reset();
        g_folders.clear();
        Unlock_State_Folder(g_lock);
        g_lock = -1;
        return {};
    }
    if (options.multi_drop) {
        Say("vek: --port sim: the built-in multi-drop line (terminals SIM01, SIM02, SIM03) on %s%s\n",
            g_server->Slave_Path().c_str(), Shown(kept_note).c_str());
    } else {
        Say("vek: --port sim: the built-in simulated terminal on %s%s\n", g_server->Slave_Path().c_str(),
            Shown(kept_note).c_str());
    }
    return g_server->Slave_Path();
}

// The order matters: stop the server, copy each state out while the server object still exists,
// then destroy it, and unlock last so that a waiting run finds the saves finished.
void Stop_Builtin_Terminal() {
    if (g_server) {
        g_server->Stop();
        for (std::size_t i = 0; i < g_folders.size(); ++i) {
            const sim::TerminalState state =
                g_server->With_Line([i](sim::TerminalLine& line) { return line.At(i).State(); });
            std::string why;
            // A failed save is reported, and the remaining terminals are still saved.
            if (!sim::Save_State(g_folders[i], state, &why)) {
                std::fprintf(stderr, "vek: --port sim: the terminal's state is not kept: %s\n", Shown(why).c_str());
            }
        }
    }
    g_server.reset();
    g_folders.clear();
    Unlock_State_Folder(g_lock);
    g_lock = -1;
}

// Returns 2 for a port other than the built-in one, 1 when locking or removing fails, and 0
// otherwise, also when there is no state to remove.
int Run_Reset(const GlobalOptions& options) {
    if (!options.port.empty() && options.port != kBuiltinPort) {
        std::fprintf(stderr, "vek reset: only the built-in terminal is reset: vek --port sim reset\n");
        return 2;
    }
    const std::string dir = Builtin_State_Folder();
    if (dir.empty()) {
        std::printf("the built-in terminal keeps no state (no home folder); every run starts fresh\n");
        return 0;
    }
    std::string why;
    const int lock = Lock_State_Folder(dir, kLockWaitMs, &why);
    if (lock < 0) {
        std::fprintf(stderr, "vek reset: %s\n", Shown(why).c_str());
        return 1;
    }
    std::error_code ec;
    // These names must match the folders Start_Builtin_Terminal uses: "terminal" for the single
    // one, "line" for the multi-drop three. Removing a folder that does not exist is no error.
    for (const char* part : {"terminal", "line"}) {
        std::filesystem::remove_all(std::filesystem::path(dir) / part, ec);
        // Stopping here keeps the error for the message below; the next remove_all would overwrite
        // ec.
        if (ec) break;
    }
    Unlock_State_Folder(lock);
    if (ec) {
        std::fprintf(stderr, "vek reset: cannot remove the state in %s: %s\n", Shown(dir).c_str(),
                     ec.message().c_str());
        return 1;
    }
    if (!options.quiet) {
        std::printf("the built-in terminal starts fresh next run (state in %s removed)\n", Shown(dir).c_str());
    }
    return 0;
}

// The help text repeats the paths built by Builtin_State_Folder, so the two change together.
const RegisterSubcommand kReset({"reset", "start the built-in terminal (--port sim) fresh", "",
                                 "Removes the state that the built-in simulated terminal of --port sim keeps\n"
                                 "between runs (in $XDG_STATE_HOME/vek/sim, else ~/.local/state/vek/sim):\n"
                                 "its next run starts from the sample records and values again.\n",
                                 No_Arguments<Run_Reset>, false});

}  // namespace vek::cli
