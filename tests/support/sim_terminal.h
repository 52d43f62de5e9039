// The simulated terminal on a pseudo-terminal for end-to-end tests: started
// from a setup (state, faults, line format, line time), every byte the host
// sent recorded, and the library's port opened on it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault.h"
#include "pty_server.h"
#include "support/bytes.h"
#include "terminal.h"
#include "terminal_line.h"
#include "terminal_state.h"
#include "vek/vek.h"

namespace vek::test {

struct SimSetup {
    sim::TerminalState state = sim::Sample_State(3, 2);
    std::vector<std::string> faults = {};  // fault rules, as vek-sim --fault takes them
    bool line_time = false;                // emulate the line's speed
    std::uint32_t baud = 9600;
    int data_bits = 8;
    // Not empty: an RS-485 line shared by terminals of these states, each
    // with the faults and format above (`state` is then unused).
    std::vector<sim::TerminalState> drops = {};
    // Sees each byte the host sent before the terminal does (on the
    // terminal's thread): a test can stop the host at an exact point.
    std::function<void(std::uint8_t)> on_host_byte = {};
};

// A byte the host sent, with the parity its port was set to.
struct HostByte {
    std::uint8_t value;
    sim::Parity parity;
};

class SimTerminal {
public:
    explicit SimTerminal(SimSetup setup) : baud_(setup.baud), data_bits_(setup.data_bits) {
        sim::FaultPlan plan;
        for (const auto& f : setup.faults) {
            std::string error;
            if (!sim::Parse_Fault(f, plan, &error)) {
                ADD_FAILURE() << f << ": " << error;
                return;
            }
        }
        sim::LineFormat format;
        format.baud = setup.baud;
        format.data_bits = setup.data_bits;
        sim::PtyOptions options;
        options.line_time = setup.line_time;
        options.trace = [this, on_host = setup.on_host_byte](const sim::TraceByte& t) {
            if (!t.from_host) return;
            if (on_host) on_host(t.value);
            std::lock_guard<std::mutex> lock(mutex_);
            host_.push_back(HostByte{t.value, t.parity});
        };
        if (setup.drops.empty()) {
            server_ = std::make_unique<sim::PtyServer>(sim::Terminal(std::move(setup.state), format, plan), options);
        } else {
            std::vector<sim::Terminal> terminals;
            for (auto& state : setup.drops) terminals.emplace_back(std::move(state), format, plan);
            server_ = std::make_unique<sim::PtyServer>(sim::TerminalLine::Multi_Drop(std::move(terminals)), options);
        }
        std::string error;
        started_ = server_->Start(&error);
        EXPECT_TRUE(started_) << error;
    }
    ~SimTerminal() { Stop(); }
    SimTerminal(const SimTerminal&) = delete;
    SimTerminal& operator=(const SimTerminal&) = delete;

    bool Started() const { return started_; }
    sim::PtyServer& Server() { return *server_; }
    const std::string& Path() const { return server_->Slave_Path(); }
    void Stop() {
        if (server_) server_->Stop();
    }

    // Opens the library's port on the terminal with its line speed and
    // character format, and sets the read wait time.
    void Open_Port(std::uint32_t wait_ms) { Open_Port(VEK_Link_Default(), wait_ms); }
    // The same on a link of its own.
    void Open_Port(VEK_Link* link, std::uint32_t wait_ms) {
        ASSERT_TRUE(started_);
        (void)VEK_Link_Get_Last_Error(link);
        ASSERT_EQ(VEK_Link_Remot_Set_Comm(link, Path().c_str(), static_cast<int>(baud_), data_bits_, 0, 0), 1);
        VEK_Link_Remot_Open_Comm(link);
        ASSERT_EQ(VEK_Link_Get_Last_Error(link), VEK_ERR_NONE) << "the port did not open";
        ASSERT_EQ(VEK_Link_Wait_Time(link, wait_ms), 1);
    }

    sim::TerminalState State() {
        return server_->With_Terminal([](sim::Terminal& t) { return t.State(); });
    }
    sim::DataFile File(int i) {
        return server_->With_Terminal([i](sim::Terminal& t) { return t.State().files[static_cast<std::size_t>(i)]; });
    }
    template <class F>
    void Change(F&& f) {
        server_->With_Terminal([&](sim::Terminal& t) {
            f(t.State());
            return 0;
        });
    }
    std::vector<std::string> Commands() {
        return server_->With_Terminal([](sim::Terminal& t) { return t.Commands(); });
    }
    bool Online() {
        return server_->With_Terminal([](sim::Terminal& t) { return t.Online(); });
    }

    // Every byte the host sent, in order.
    Bytes Host_Bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        Bytes out;
        for (const HostByte& b : host_) out.push_back(b.value);
        return out;
    }
    std::vector<HostByte> Host_Line() {
        std::lock_guard<std::mutex> lock(mutex_);
        return host_;
    }
    // The host's bytes once the line has been quiet for a while: the last
    // bytes of a program that just exited may still be on their way through
    // the pty.
    Bytes Settled_Host_Bytes() {
        Bytes seen = Host_Bytes();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Bytes now = Host_Bytes();
            if (now == seen) return now;
            seen = std::move(now);
        }
        return seen;
    }
    void Forget_Host_Bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        host_.clear();
    }
    std::size_t Host_Count(std::uint8_t b) {
        const Bytes all = Host_Bytes();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), b));
    }
    // What the host sent after its last command frame with this text.
    Bytes After_Frame(const std::string& text) {
        const Bytes all = Host_Bytes();
        Bytes frame{0x02};
        frame.insert(frame.end(), text.begin(), text.end());
        frame.push_back(0x03);
        auto it = std::find_end(all.begin(), all.end(), frame.begin(), frame.end());
        if (it == all.end()) return {};
        return Bytes(it + static_cast<std::ptrdiff_t>(frame.size()), all.end());
    }

private:
    std::unique_ptr<sim::PtyServer> server_;
    std::uint32_t baud_;
    int data_bits_;
    bool started_ = false;
    std::mutex mutex_;
    std::vector<HostByte> host_;
};

}  // namespace vek::test
