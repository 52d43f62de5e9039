// Run counts of the soak, from the command line: --runs=N uploads (1000 by
// default) and --downloads=N downloads (200), the short run CI makes;
// --seed=N for the random faults.
#pragma once
#include <cstdint>

namespace vek::test {

struct SoakOptions {
    long runs = 1000;
    long downloads = 200;
    std::uint32_t seed = 20261223;
};

SoakOptions& Soak_Options();

}  // namespace vek::test
