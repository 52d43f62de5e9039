// Helpers for driving the simulated terminal byte by byte.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "control_chars.h"
#include "support/bytes.h"
#include "terminal.h"

namespace simtest {

using B = vek::test::Bytes;
using vek::test::Bad_Counted;
using vek::test::Cat;
using vek::test::Counted;
namespace ctl = vek::ctl;

// Copies by length, so a zero byte inside the string is kept.
inline B Str(const std::string& s) { return B(s.begin(), s.end()); }
inline B Feed(vek::sim::Terminal& t, const B& in) { return vek::sim::Bytes_Of(t.Feed(in)); }
inline B Feed(vek::sim::Terminal& t, std::uint8_t b) { return vek::sim::Bytes_Of(t.Feed(b)); }
// ENQ, STX, text, ETX: what the host sends for a command.
inline B Frame(const std::string& text) { return Cat({{ctl::ENQ, ctl::STX}, Str(text), {ctl::ETX}}); }
// The framed text alone: a test adds the two ACKs that answer the command frame itself, so
// "01-01-00" makes 10 bytes here and 12 on the line.
inline B Text_Reply(const std::string& text) { return Cat({{ctl::STX}, Str(text), {ctl::ETX}}); }
inline vek::sim::Terminal Online(vek::sim::TerminalState state = {}, vek::sim::LineFormat fmt = {},
                                 vek::sim::FaultPlan faults = {}) {
    vek::sim::Terminal t(std::move(state), fmt, std::move(faults));
    // The handshake's answer is dropped, so a test's first Feed returns only what its own bytes
    // caused. The fault plan is already in place at this point.
    t.Feed(B{ctl::ENQ, 'U', 'T'});
    return t;
}

inline vek::sim::FaultPlan Plan(std::initializer_list<const char*> rules) {
    vek::sim::FaultPlan plan;
    for (const char* r : rules) {
        std::string err;
        // A rule that does not parse throws, so a mistyped one cannot leave a test running without
        // its fault.
        if (!vek::sim::Parse_Fault(r, plan, &err)) throw std::runtime_error(err);
    }
    return plan;
}

}  // namespace simtest
