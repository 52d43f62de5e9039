// A simulated terminal of two records in two files behind a loopback TCP
// server, with the faults given in the simulator's own spelling.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault.h"
#include "tcp_server.h"
#include "terminal.h"
#include "terminal_state.h"

namespace vek::test {

inline vek::sim::TcpServer Tcp_Terminal(const std::vector<std::string>& faults = {}) {
    vek::sim::FaultPlan plan;
    for (const auto& f : faults) {
        std::string error;
        EXPECT_TRUE(vek::sim::Parse_Fault(f, plan, &error)) << error;
    }
    return vek::sim::TcpServer(vek::sim::Terminal(vek::sim::Sample_State(2, 2), vek::sim::LineFormat{}, plan));
}

}  // namespace vek::test
