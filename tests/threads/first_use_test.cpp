// The library's parts are made on first use, from whichever thread calls
// first. vek_first_use makes the first calls of a fresh process from two
// threads at once (and again after resets); each run is a new process, so
// the first use is really the first. Under -fsanitize=thread a race fails
// the child, and with it this test.
#include <gtest/gtest.h>

#include <string>

#include "support/run_command.h"

namespace vek::test {
namespace {

constexpr int kProcesses = 8;
constexpr int kRoundsEach = 100;

TEST(FirstUse, TwoThreadsMakingTheLibraryAtOnceEachGetWholeAnswers) {
    for (int i = 0; i < kProcesses; ++i) {
        SCOPED_TRACE(i);
        const Run_Result r = Run_Shell(std::string(VEK_FIRST_USE_EXE) + " " + std::to_string(kRoundsEach));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "ok\n");
    }
}

}  // namespace
}  // namespace vek::test
