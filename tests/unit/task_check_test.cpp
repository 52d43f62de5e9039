// The task file checker: a file the download takes whole gives no problem;
// each broken file gives the problem where the download would hit it.
#include <gtest/gtest.h>

#include <string>

#include "download/task_check.h"
#include "support/temp_folder.h"

namespace vek::test {
namespace {

// Builds task files out of well-formed pieces, breaks one thing in each, and compares the problems
// reported by Check_Task_File() with a list of line, section and part of the text.
// Expect_Problems() does this for one file: it writes the bytes to a temporary folder under the
// given name, because the name is checked as well, and wants the same problems in the same order.
// Free tasks go through the same helper with its flag set. Count_Task_Blocks() is tested apart, on
// one file of each kind.
const std::string kSettings = "S" + std::string(34, '0') + "E\n";
const std::string kLeading = "###TASKFILE\n" + kSettings + "PREAMBLE:  HELLO\nPOSTAMBLE: BYE\n";
const std::string kForm = "###FORMFILE\nFORM1    2\nF1\nF2\n";
const std::string kVariable = "###VARIABLE\n1\nV1\n";
const std::string kConstant = "###CONSTANT\n2\nC1\nC2\n";
const std::string kProcedure = "###PCDFILE\n1\nP1\n";
const std::string kTable = "###TBLFILE\nA\n    2  2\nc11\nc12\nc21\nc22\n";
const std::string kWhole = kLeading + kForm + kVariable + kConstant + kProcedure + kTable;

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct Expected {
    long line;
    std::string section;
    std::string what_part;
};

void Expect_Problems(const std::string& name, const std::string& bytes, bool free_task,
                     const std::vector<Expected>& expected) {
    TempFolder folder;
    folder.Write(name, bytes);
    const auto problems = Check_Task_File((folder.path() / name).string().c_str(), free_task);
    // Must be fatal: the loop below indexes both lists by the same i.
    ASSERT_EQ(problems.size(), expected.size()) << (problems.empty() ? "" : problems[0].what);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(problems[i].what);
        EXPECT_EQ(problems[i].line, expected[i].line);
        EXPECT_EQ(problems[i].section, expected[i].section);
        EXPECT_NE(problems[i].what.find(expected[i].what_part), std::string::npos);
    }
}

TEST(TaskCheck, WellFormedFilesHaveNoProblem) {
    Expect_Problems("TASK.TXT", kWhole, false, {});
    Expect_Problems("CRLF.TXT", [] {
        std::string s;
        for (char c : kWhole) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return s;
    }(), false, {});
    // The sections are optional; a file may end after its ambles.
    Expect_Problems("LEAD.TXT", kLeading, false, {});
    // Eight is the most of one kind that passes; a ninth form is a problem below.
    Expect_Problems("EIGHT.TXT", kLeading + Repeat(kForm, 8) + Repeat(kProcedure, 8) + Repeat(kTable, 8), false, {});
    Expect_Problems("FREE.TXT", "F1\nF2\nTIMESHOT\n", true, {});
}

TEST(TaskCheck, BrokenTaskFiles) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"empty", "", {{1, "first line", "empty"}}},
        {"lower-case first line", "###taskfile\n" + kSettings, {{1, "first line", "not exactly"}}},
        {"first line without LF", "###TASKFILE", {{1, "first line", "without a line end"}}},
        {"no barcode line", "###TASKFILE\n", {{2, "barcode settings", "missing"}}},
        {"no second amble", "###TASKFILE\n" + kSettings + "PREAMBLE:  HELLO\n", {{4, "amble", "second amble"}}},
        {"long amble text", "###TASKFILE\n" + kSettings + "PREAMBLE:  HELLOWORLD1\nPOSTAMBLE: BYE\n",
         {{3, "amble", "longer than 10"}}},
        {"hex digits in the settings", "###TASKFILE\nSA" + std::string(33, '0') + "E\nP\nQ\n",
         {{2, "barcode settings", "position 1"}}},
        {"count past the end", kLeading + "###FORMFILE\nFORM1    3\nF1\nF2\n",
         {{9, "form 1", "counts 3 lines but the file ends after 2"}}},
        {"table cells past the end", kLeading + "###TBLFILE\nA\n    2  2\nc11\n",
         {{9, "table 1", "counts 4 lines but the file ends after 1"}}},
        {"marker at the end without LF", kLeading + kForm + "###VARIABLE",
         {{9, "end", "without a line end"}}},
        {"header missing after a marker", kLeading + "###CONSTANT\n", {{6, "constant", "header line is missing"}}},
        {"cut form line", kLeading + "###FORMFILE\nFORM1    1\n" + std::string(90, 'x') + "\n",
         {{7, "form 1", "cut after 79"}, {7, "end", "not a section marker"}}},
        {"ninth form", kLeading + Repeat(kForm, 9) + kVariable,
         {{5 + 8 * 4, "end", "ninth form"}}},
        {"form after the variables", kLeading + kVariable + kForm,
         {{8, "end", "form section after a later kind"}}},
        {"blank line between sections", kLeading + kForm + "\n" + kVariable,
         {{9, "end", "an empty line: reading stops here, so this line and the 3 after it are never read"}}},
        {"trailing text", kWhole + "junk\n", {{26, "end", "this line is never read"}}},
        {"marker with a space", kLeading + "###FORMFILE \nFORM1    0\n", {{5, "end", "looks like \"###FORMFILE\""}}},
        {"rows run into the columns", kLeading + "###TBLFILE\nA\n     123\n" + Repeat("c\n", 123 * 23),
         {{7, "table 1", "123 rows and 23 columns"}}},
        {"procedure count past position 4", kLeading + "###PCDFILE\n000012\nP1\n",
         {{6, "procedure 1", "only positions 0-4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed, valid file name keeps name problems out of these cases; c.name is just the
        // label.
        Expect_Problems("TASK.TXT", c.file, false, c.expected);
    }
}

TEST(TaskCheck, FileNames) {
    Expect_Problems("LONGNAMEXX.TXT", kWhole, false, {{0, "file", "longer than 12 characters"}});
    // Dropping the last four characters of TASK leaves an empty task name.
    Expect_Problems("TASK", kWhole, false, {{0, "file", "task name \"\""}});
    TempFolder folder;
    // The folder "none" does not exist, so opening fails and that is the single problem.
    const auto missing = Check_Task_File((folder.path() / "none" / "T.TXT").string().c_str(), false);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].what, "cannot be opened");
}

TEST(TaskCheck, BrokenFreeTasks) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<Expected> expected;
    };
    const Case cases[] = {
        {"lines after an empty line", "F1\nF2\n\nF4\n", {{3, "free task", "blank: 2 lines are never sent"}}},
        {"seventeen lines", Repeat("F\n", 17), {{17, "free task", "after 16 lines: 1 line is never sent"}}},
        {"after the time line", "F1\ntimelong\nF3\n", {{3, "free task", "time line: 1 line is never sent"}}},
        {"cut line", std::string(80, 'x') + "\n", {{1, "free task", "cut after 79"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expect_Problems("FREE.TXT", c.file, true, c.expected);
    }
}

TEST(TaskCheck, BlockCounts) {
    TempFolder folder;
    folder.Write("TASK.TXT", kWhole);
    folder.Write("FREE.TXT", "F1\nF2\nF3\n\nX\n");
    // 3 leading blocks; form 1+2, variable 1+1, constant 1+2, procedure 1+1, table 1+4.
    EXPECT_EQ(Count_Task_Blocks((folder.path() / "TASK.TXT").string().c_str(), false), 3 + 3 + 2 + 3 + 2 + 5);
    // Counting stops at the empty line, so X is left out: three lines and one block besides.
    EXPECT_EQ(Count_Task_Blocks((folder.path() / "FREE.TXT").string().c_str(), true), 1 + 3);
    // A file that can't be opened counts as 0 blocks.
    EXPECT_EQ(Count_Task_Blocks((folder.path() / "NONE.TXT").string().c_str(), false), 0);
}

}  // namespace
}  // namespace vek::test
