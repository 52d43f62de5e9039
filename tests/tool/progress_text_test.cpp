// The progress line: counts, percent, and rate and time left once they
// mean something.
#include <gtest/gtest.h>

#include <string>

#include "progress_text.h"

namespace vek::test {
namespace {

TEST(ProgressTextTest, CountsPercentRateAndTimeLeft) {
    struct Case {
        std::string label;
        long done, total;
        double seconds;
        std::string expected;
    };
    const Case cases[] = {
        {"", 0, 1000, 0.0, "[------------------------------] 0/1000 records   0%"},
        // Before a second has passed a rate says little: none shown.
        {"", 120, 1000, 0.5, "[###---------------------------] 120/1000 records  12%"},
        {"", 250, 1000, 10.0, "[#######-----------------------] 250/1000 records  25%  25.0 records/s  0:30 left"},
        {"backup of data file 3", 1, 3, 2.0,
         "backup of data file 3 [##########--------------------] 1/3 records  33%  0.5 records/s  0:04 left"},
        {"", 10, 40000, 5.0,
         "[------------------------------] 10/40000 records   0%  2.0 records/s  5:33:15 left"},
        // Done: no time left; more than the total (a terminal that sent
        // more) draws a full bar.
        {"", 1000, 1000, 4.0, "[##############################] 1000/1000 records 100%  250.0 records/s"},
        {"", 1200, 1000, 4.0, "[##############################] 1200/1000 records 100%  300.0 records/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::Progress_Text(c.label, c.done, c.total, "records", c.seconds), c.expected);
    }
}

}  // namespace
}  // namespace vek::test
