// The task file check of the C API: the problems a host program gets before
// a download, word for word, in file order, and the count as the result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/library_reset.h"
#include "support/temp_folder.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

struct Problem {
    long line;
    std::string section;
    std::string what;
    bool operator==(const Problem&) const = default;
};

void VEK_CALL Collect(void* ctx, long line, const char* section, const char* what) {
    static_cast<std::vector<Problem>*>(ctx)->push_back({line, section, what});
}

const std::string kLeading = "###TASKFILE\nS" + std::string(34, '0') + "E\nPREAMBLE:  HELLO\nPOSTAMBLE: BYE\n";

class CheckTaskTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override { Reset_Test_Library(); }
    TempFolder folder;  // the current folder while the test runs
};

TEST_F(CheckTaskTest, EveryProblemWithItsLineSectionAndWords) {
    struct Case {
        const char* name;
        std::string file;
        bool free_task;
        std::vector<Problem> problems;
    };
    const Case cases[] = {
        {"TASK.TXT", kLeading + "###FORMFILE\nFORM1    2\nF1\nF2\n", false, {}},
        {"CUT.TXT",
         kLeading + "###FORMFILE\nFORM1    3\nF1\nF2\n",
         false,
         {{9, "form 1", "the header counts 3 lines but the file ends after 2: the download fails here"}}},
        {"SHORT.TXT",
         "###TASKFILE\n",
         false,
         {{2, "barcode settings", "missing: the file ends after its first line"}}},
        {"LONGNAMEXXX.TXT",
         kLeading + "###FORMFILE\nFORM1    3\nF1\nF2\n",
         false,
         {{0, "file", "the file name \"LONGNAMEXXX.TXT\" is longer than 12 characters: the download refuses it"},
          {9, "form 1", "the header counts 3 lines but the file ends after 2: the download fails here"}}},
        {"FREE.TXT", "F1\nF2\nTIMESHOT\n", true, {}},
        {"GAP.TXT",
         "F1\n\nF2\n",
         true,
         {{2, "free task", "the list ends at a line that begins with a blank: 2 lines are never sent"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write(c.name, c.file);
        std::vector<Problem> got;
        EXPECT_EQ(VEK_Check_Task(c.name, c.free_task ? 1 : 0, &Collect, &got), static_cast<int>(c.problems.size()));
        EXPECT_EQ(got, c.problems);
        // Without a handler only the count; the handle form the same.
        EXPECT_EQ(VEK_Check_Task(c.name, c.free_task ? 1 : 0, nullptr, nullptr), static_cast<int>(c.problems.size()));
        std::vector<Problem> on_link;
        EXPECT_EQ(VEK_Link_Check_Task(VEK_Link_Default(), c.name, c.free_task ? 1 : 0, &Collect, &on_link),
                  static_cast<int>(c.problems.size()));
        EXPECT_EQ(on_link, c.problems);
    }
}

TEST_F(CheckTaskTest, AMissingFileIsOneProblemANullPathIsRefusedAndTheCodeStays) {
    // A failed step before leaves its code; the check neither clears nor sets one.
    EXPECT_EQ(VEK_Download_Openfile("none/T.TXT"), 0);
    std::vector<Problem> got;
    EXPECT_EQ(VEK_Check_Task("none/T.TXT", 0, &Collect, &got), 1);
    EXPECT_EQ(got, (std::vector<Problem>{{0, "file", "cannot be opened"}}));
    got.clear();
    EXPECT_EQ(VEK_Check_Task(nullptr, 0, &Collect, &got), -1);
    EXPECT_EQ(VEK_Link_Check_Task(nullptr, "T.TXT", 0, &Collect, &got), -1);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(VEK_Get_Last_Error(), -20);
}

}  // namespace
}  // namespace vek::test
