// Run counts of the soak, from the command line: --runs=N uploads (1000 by
// default), --downloads=N downloads (200) and --pty-runs=N uploads over a
// pseudo-terminal (30), the short run CI makes;
// --seed=N for the random faults.
#pragma once
#include <cstdint>

namespace vek::test {

struct SoakOptions {
    long runs = 1000;
    long downloads = 200;
    long pty_runs = 30;  // uploads over a pseudo-terminal, with real time-outs
    std::uint32_t seed = 20261223;
};

SoakOptions& Soak_Options();

}  // namespace vek::test
