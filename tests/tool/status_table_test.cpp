// The status text's file table: every subcommand reads the same entries
// out of the same text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_table.h"

namespace vek::test {
namespace {

// Parses hand-built status text and checks how many file entries come out and which name and
// numbers each has. An entry takes 17 characters (8 + 5 + 1 + 2 + 1), and the parsed table's file
// count says how many were whole. Entries below that count are compared field by field; indexes
// from there up to kDataFiles are only asked for their record count.
struct Entry {
    std::string name;
    long records;
    long fields;
};

TEST(StatusTableTest, WholeEntriesFromFileZeroOnAndTheirNumbers) {
    // Name (8), record count (5), a space, field count (2), a space.
    const std::string nine = std::string("ORDERS  " "00012" " " "08" " ")
                             + "STOCK   " "    7" " " " 3" " "
                             + "        " "00000" " " "00" " "
                             + "D3      " "0\xff" "991" " " "1\x7f" " "
                             + "D4      " "99999" " " "99" " "
                             + "D5      " "  123" " " " 1" " "
                             + "D6      " "00001" " " "01" " "
                             + "D7      " "00002" " " "02" " "
                             + "D8      " "00003" " " "03" " ";
    // Names keep their padding, and blanks before a number are skipped. A number ends at its first
    // non-digit after that: in D3, 0\xff991 reads as 0 and 1\x7f as 1.
    const std::vector<Entry> entries = {{"ORDERS  ", 12, 8}, {"STOCK   ", 7, 3}, {"        ", 0, 0},
                                        {"D3      ", 0, 1},  {"D4      ", 99999, 99}, {"D5      ", 123, 1},
                                        {"D6      ", 1, 1},  {"D7      ", 2, 2},    {"D8      ", 3, 3}};
    struct Case {
        const char* what;
        std::string text;
        std::vector<Entry> entries;
    };
    // An entry counts from 16 characters on, as its closing space may be missing. So 17 * 8 + 15 =
    // 151 characters hold eight entries, the ninth being one short.
    const Case cases[] = {
        {"all nine, then the terminal's info", nine + "INFO", entries},
        {"the last entry one character short", nine.substr(0, 17 * 8 + 15), {entries.begin(), entries.end() - 1}},
        {"one entry without its separator", "ORDERS  00012 08", {{"ORDERS  ", 12, 8}}},
        {"one character short of the first", "ORDERS  00012 0", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cli::StatusTable table = cli::Parse_Status(c.text.data(), c.text.size());
        const std::vector<Entry>& expected = c.entries;
        // Must stop the test on a mismatch, since the loop below indexes the expected entries by
        // the parsed count.
        ASSERT_EQ(table.files, static_cast<int>(expected.size()));
        for (int i = 0; i < table.files; ++i) {
            EXPECT_EQ(table.entry[i].name, expected[static_cast<std::size_t>(i)].name) << i;
            EXPECT_EQ(table.entry[i].records, expected[static_cast<std::size_t>(i)].records) << i;
            EXPECT_EQ(table.entry[i].fields, expected[static_cast<std::size_t>(i)].fields) << i;
        }
        // A file the text does not hold counts no records.
        for (int i = table.files; i < cli::kDataFiles; ++i) EXPECT_EQ(table.Records(i), 0) << i;
    }
}

}  // namespace
}  // namespace vek::test
