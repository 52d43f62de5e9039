// The simulated terminal the CLI starts in-process for --port sim.
#pragma once
#include <string>

#include "cli.h"

namespace vek::cli {

// Starts it with a sample state, in the line format of the options; returns
// the path of its port, or an empty string after printing why not.
std::string Start_Builtin_Terminal(const GlobalOptions& options);
void Stop_Builtin_Terminal();

}  // namespace vek::cli
