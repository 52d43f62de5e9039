// The simulated terminal on a pseudo-terminal for an end-to-end test: its
// state, fault rules, and line-time emulation at a baud rate.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "pty_server.h"
#include "terminal.h"

namespace vek::test {

struct Server_Setup {
    Server_Setup(sim::TerminalState s, std::vector<std::string> f = {}, bool emulate = false, std::uint32_t b = 9600)
        : state(std::move(s)), faults(std::move(f)), line_time(emulate), baud(b) {}
    sim::TerminalState state;
    std::vector<std::string> faults;
    bool line_time;
    std::uint32_t baud;
};

// Started; nullptr after a test failure when a rule does not parse or the
// terminal cannot start.
inline std::unique_ptr<sim::PtyServer> Make_Server(const Server_Setup& setup) {
    sim::FaultPlan plan;
    for (const auto& f : setup.faults) {
        std::string error;
        if (!sim::Parse_Fault(f, plan, &error)) {
            ADD_FAILURE() << f << ": " << error;
            return nullptr;
        }
    }
    sim::LineFormat format;
    format.baud = setup.baud;
    sim::PtyOptions options;
    options.line_time = setup.line_time;
    auto server = std::make_unique<sim::PtyServer>(sim::Terminal(setup.state, format, plan), options);
    std::string error;
    if (!server->Start(&error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return server;
}

}  // namespace vek::test
