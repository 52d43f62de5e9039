// End-to-end tests against the simulated terminal on a pseudo-terminal: the
// library reset around every case, a terminal served from a setup (and the
// library's port opened on it, or the vek tool pointed at it), a temporary
// folder as the current folder, and Fresh() for the next case of a table.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "support/library_reset.h"
#include "support/run_command.h"
#include "support/sim_terminal.h"
#include "support/temp_folder.h"

namespace vek::test {

struct NoCaseExtras {};

// Extras: what a fixture records per case besides the terminal and the
// folder (a wire log, messages); Fresh() renews it with them.
template <class Extras = NoCaseExtras>
class SimE2eTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override {
        Reset_Test_Library();
        case_->term.reset();
    }
    // The next case of a table starts as a test of its own would: the
    // library, a new terminal, folder and extras.
    void Fresh() {
        TearDown();
        case_.reset();  // leaves the old folder before the new one is made
        case_ = std::make_unique<CaseState>();
        SetUp();
    }

    // Serves a terminal (the one before, if any, stops first); the port is
    // left to the caller, the vek tool for one.
    void Serve(SimSetup setup) {
        case_->term.reset();
        case_->term = std::make_unique<SimTerminal>(std::move(setup));
        ASSERT_TRUE(case_->term->Started());
    }
    // Serves a terminal and opens the library's port on it with this wait time.
    void Start(SimSetup setup, std::uint32_t wait_ms) {
        Serve(std::move(setup));
        if (HasFatalFailure()) return;
        case_->term->Open_Port(wait_ms);
    }
    bool Serving() const { return case_->term != nullptr; }
    SimTerminal& term() { return *case_->term; }
    TempFolder& folder() { return case_->folder; }
    Extras& extras() { return case_->extras; }
    const Extras& extras() const { return case_->extras; }

    // The vek tool's path (empty where it is not built).
    static std::string Vek_Exe() {
#ifdef VEK_CLI_EXE
        return VEK_CLI_EXE;
#else
        return {};
#endif
    }
    // Runs the vek tool with the arguments, on the served terminal's port
    // with this wait time when one is served. env: assignments put before it.
    Run_Result Run_Vek_On_Terminal(const std::string& args, std::uint32_t wait_ms, const std::string& env = "") {
        std::string cmd = env + Vek_Exe();
        if (Serving()) cmd += " --port " + term().Path() + " --wait " + std::to_string(wait_ms);
        return Run_Shell(cmd + " " + args);
    }

private:
    // The fixture's members, all of them, so that Fresh() renews every one.
    struct CaseState {
        TempFolder folder;
        std::unique_ptr<SimTerminal> term;
        Extras extras;
    };
    std::unique_ptr<CaseState> case_ = std::make_unique<CaseState>();
};

// The same for tests of the vek tool: skipped where it is not built.
template <class Extras = NoCaseExtras>
class SimCliTest : public SimE2eTest<Extras> {
protected:
    void SetUp() override {
#ifndef VEK_CLI_EXE
        GTEST_SKIP() << "vek not built";
#endif
        SimE2eTest<Extras>::SetUp();
    }
};

}  // namespace vek::test
