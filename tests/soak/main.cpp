/*
 * Fills the one options object that the soak tests read through Soak_Options() from the command
 * line, then runs the tests, so parsing has to be finished before RUN_ALL_TESTS.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "soak_options.h"

namespace vek::test {
SoakOptions& Soak_Options() {
    static SoakOptions options;
    return options;
}
}  // namespace vek::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already taken its own flags out of argv, so whatever is left must be a soak
    // option; anything else ends the program with 2 before a test runs.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            vek::test::Soak_Options().runs = std::strtol(argv[i] + 7, nullptr, 10);
        } else if (std::strncmp(argv[i], "--downloads=", 12) == 0) {
            vek::test::Soak_Options().downloads = std::strtol(argv[i] + 12, nullptr, 10);
        } else if (std::strncmp(argv[i], "--pty-runs=", 11) == 0) {
            vek::test::Soak_Options().pty_runs = std::strtol(argv[i] + 11, nullptr, 10);
        } else if (std::strncmp(argv[i], "--seed=", 7) == 0) {
            vek::test::Soak_Options().seed = static_cast<std::uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
        } else {
            std::fprintf(stderr, "unknown option %s (--runs=N, --downloads=N, --pty-runs=N, --seed=N)\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
