// The task file reader: line limits, line ends, markers, column trimming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "download/task_file.h"
#include "support/temp_folder.h"

namespace vek::test {
namespace {

using Line = std::vector<std::uint8_t>;

Line L(const std::string& s, std::size_t size) {
    Line out(s.begin(), s.end());
    out.resize(size, 0);
    return out;
}

class TaskReaderTest : public ::testing::Test {
protected:
    void Open(const std::string& bytes) {
        folder.Write("t.txt", bytes);
        ASSERT_TRUE(Open_Task_Stream(reader, (folder.path() / "t.txt").string().c_str()));
    }
    // Tests that loop over several files close the reader after each round and then this closes it
    // once more, so Close_Task_Stream has to accept a reader that is already closed.
    void TearDown() override { Close_Task_Stream(reader); }
    // The string is built from got.length, not up to the first zero, so the zero that
    // Read_Task_Line puts in place of the line end is part of what the tests compare: the line abc
    // gives four bytes.
    std::string Task(std::size_t limit, LineRead* r = nullptr) {
        const LineRead got = Read_Task_Line(reader, area, sizeof area, limit);
        if (r != nullptr) *r = got;
        return std::string(reinterpret_cast<const char*>(area), got.length);
    }
    std::string Plain(std::size_t limit, LineRead* r = nullptr) {
        const LineRead got = Read_Plain_Line(reader, area, sizeof area, limit);
        if (r != nullptr) *r = got;
        return std::string(reinterpret_cast<const char*>(area), got.length);
    }
    TempFolder folder;
    TaskReader reader;
    std::uint8_t area[kTaskLineArea] = {};
};

TEST_F(TaskReaderTest, CrLfReadsLikeLf) {
    const std::string lf = "###TASKFILE\nabc\n\nlast";
    std::string crlf = "###TASKFILE\r\nabc\r\n\r\nlast";
    for (const std::string& text : {lf, crlf}) {
        SCOPED_TRACE(text.size());
        Open(text);
        EXPECT_EQ(Plain(kFirstLineLimit), "###TASKFILE\n");
        EXPECT_EQ(Task(29), std::string("abc\0", 4));
        EXPECT_EQ(Task(29), std::string("\0", 1));
        LineRead r;
        EXPECT_EQ(Task(29, &r), std::string("las\0", 4));  // a final line without LF loses its last character
        EXPECT_FALSE(r.ended);
        EXPECT_FALSE(r.cut);
        EXPECT_FALSE(Read_Task_Line(reader, area, sizeof area, 29));
        EXPECT_EQ(L("", sizeof area), Line(area, area + sizeof area));  // nothing read: all zero
        // Counting starts at 1 and goes up with each LF: three ended lines make 4, and the last
        // line, which has no LF, adds nothing.
        EXPECT_EQ(reader.line, 4);
        Close_Task_Stream(reader);
    }
}

TEST_F(TaskReaderTest, CrIsDataUnlessBeforeLf) {
    Open("a\rb\r\r\nc\r");
    EXPECT_EQ(Plain(79), "a\rb\r\n");  // CR CR LF: the first CR is data
    EXPECT_EQ(Plain(79), "c\r");         // a CR at the end of the file too
}

// The CR takes no room: 20 characters and the LF make 21. Were the CR counted too, the line would
// need 22, the read would be cut, and the second Task would return what was left of this line
// instead of next.
TEST_F(TaskReaderTest, CrLfCountsAsOneCharacterAgainstTheLimit) {
    // 20 characters and CR LF fit a limit of 21 exactly (constant lines).
    Open(std::string(20, 'k') + "\r\nnext\n");
    LineRead r;
    EXPECT_EQ(Task(kConstantLineLimit, &r), std::string(20, 'k') + '\0');
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(r.cut);
    EXPECT_EQ(Task(kConstantLineLimit), std::string("next\0", 5));
}

TEST_F(TaskReaderTest, LongLineIsCutAndItsRestReadAsTheNextLine) {
    // 78 + 1 + 11 makes 90 characters. The Z stands at the 79th place, where the first read ends,
    // so its absence from both results shows that exactly one character is lost.
    const std::string ninety = std::string(78, 'a') + "Z" + std::string(11, 'r');
    Open(ninety + "\nafter\n");
    LineRead r;
    EXPECT_EQ(Task(kFormLineLimit, &r), std::string(78, 'a') + '\0');  // the 79th character goes as the line end
    EXPECT_TRUE(r.cut);
    EXPECT_FALSE(r.ended);
    // A cut does not move the line number, because no LF has been reached yet.
    EXPECT_EQ(reader.line, 1);
    EXPECT_EQ(Task(kFormLineLimit, &r), std::string(11, 'r') + '\0');
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(Task(kFormLineLimit), std::string("after\0", 6));
}

// The 21st character uses up the limit just where the file ends. A cut means that more of the line
// follows, so the reader has to notice the end of the file before it reports one.
TEST_F(TaskReaderTest, LineOfExactlyTheLimitWithoutLfAtTheEndIsNotCut) {
    Open(std::string(21, 'c'));
    LineRead r;
    Task(kConstantLineLimit, &r);
    EXPECT_EQ(r.length, 21u);
    EXPECT_FALSE(r.cut);
}

// A match needs the marker as the very next line, in the same case, with nothing around it and an
// LF behind it; CR LF counts as LF. A matching line is consumed, while a failed test puts the
// stream back so that the line can still be read as data.
TEST_F(TaskReaderTest, MarkerMatchesOnlyTheExactLineWithItsLf) {
    struct Case {
        std::string file;
        bool match;
    };
    const Case cases[] = {
        {"###FORMFILE\nx\n", true},      {"###FORMFILE\r\nx\n", true},   {"###formfile\nx\n", false},
        {"###FORMFILE \nx\n", false},    {" ###FORMFILE\nx\n", false},   {"###FORMFILE", false},
        {"###FORMFILEX\nx\n", false},    {"\n###FORMFILE\n", false},     {"", false},
        {"###VARIABLE\nx\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Open(c.file);
        EXPECT_EQ(Match_Section_Marker(reader, area, kFormMarker), c.match);
        if (c.match) {
            EXPECT_EQ(Plain(79), "x\n");  // the marker line was consumed
            EXPECT_EQ(reader.line, 3);
        } else {
            // The stream is where it was: the same line is read again.
            const std::string again = c.file.substr(0, c.file.find('\n') == std::string::npos ? c.file.size()
                                                                                              : c.file.find('\n') + 1);
            EXPECT_EQ(Plain(79), again);
        }
        Close_Task_Stream(reader);
    }
}

// To know that the CR is data, the reader has to see that c follows it. The failed marker test
// must restore that position too, or the c would be missing from the next read.
TEST_F(TaskReaderTest, MarkerTestAfterACrThatIsDataKeepsThePosition) {
    Open("ab\rc\n###TBLFILE\n");
    EXPECT_EQ(Plain(3), "ab\r");  // stops right after a lone CR
    EXPECT_FALSE(Match_Section_Marker(reader, area, kTableMarker));
    EXPECT_EQ(Plain(79), "c\n");
    EXPECT_TRUE(Match_Section_Marker(reader, area, kTableMarker));
}

// The count is of reads, not of line ends. Limit 79 gives three, the last without an LF. With
// limit 3 the line one is cut before its LF and the LF becomes a read of its own, so asking for
// four succeeds.
TEST_F(TaskReaderTest, LinesAheadLooksWithoutMoving) {
    Open("one\ntwo\nthree");
    EXPECT_TRUE(Lines_Ahead(reader, 3, 79));
    EXPECT_FALSE(Lines_Ahead(reader, 4, 79));
    EXPECT_TRUE(Lines_Ahead(reader, 0, 79));
    // A cut line counts as two reads.
    EXPECT_TRUE(Lines_Ahead(reader, 4, 3));
    EXPECT_EQ(Plain(79), "one\n");
    EXPECT_EQ(reader.line, 2);
}

// A file much larger than one read of it, with a CR LF split at every
// power of two from 4 KiB to 64 KiB: every line reads as in a short file,
// and the look-ahead, the marker test and the saved position go back over
// whatever was read since.
TEST_F(TaskReaderTest, LongFileReadsTheSameInEveryPart) {
    std::string text;
    std::vector<std::string> lines;  // as Read_Plain_Line gives them
    auto add = [&](const std::string& body) {
        text += body + "\r\n";
        lines.push_back(body + "\n");
    };
    for (std::size_t edge = 4096; edge <= 65536; edge *= 2) {
        // Lines of 60 until the CR of the next one can fall on edge - 1.
        while (edge - 1 - text.size() > 70) add(std::string(60, static_cast<char>('a' + lines.size() % 26)));
        add(std::string(edge - 1 - text.size(), 'e'));
        ASSERT_EQ(text[edge - 1], '\r');
    }
    for (int i = 0; i < 500; ++i) add("tail" + std::to_string(i));
    Open(text);
    const std::uint64_t count = lines.size();

    EXPECT_TRUE(Lines_Ahead(reader, count, 79));
    EXPECT_FALSE(Lines_Ahead(reader, count + 1, 79));
    // A marker test before every line: each fails and goes back, also where
    // its line runs into the next part of the file.
    for (std::size_t i = 0; i < count / 2; ++i) {
        ASSERT_FALSE(Match_Section_Marker(reader, area, kTableMarker)) << i;
        ASSERT_EQ(Plain(79), lines[i]) << i;
    }
    ASSERT_TRUE(Save_Position(reader));
    EXPECT_TRUE(Lines_Ahead(reader, count - count / 2, 79));
    for (std::size_t i = count / 2; i < count; ++i) ASSERT_EQ(Plain(79), lines[i]) << i;
    EXPECT_FALSE(Read_Plain_Line(reader, area, sizeof area, 79));

    Back_To_Saved(reader);
    EXPECT_EQ(reader.line, static_cast<long>(count / 2 + 1));
    for (std::size_t i = count / 2; i < count; ++i) ASSERT_EQ(Plain(79), lines[i]) << i;
    EXPECT_FALSE(Match_Section_Marker(reader, area, kTableMarker));
    EXPECT_FALSE(Read_Plain_Line(reader, area, sizeof area, 79));
    EXPECT_EQ(reader.line, static_cast<long>(count + 1));
}

// Blanks become zeros from the end of a column back to its last printable character, so blanks
// before a printable stay. In the first case positions 2 to 8 and those from 10 on become zero,
// while X at position 9 belongs to a later column. Position 0 and the tail (65 to 67 for a form,
// 41 for a variable) lie outside the columns.
TEST(TrimColumns, Cases) {
    struct Case {
        const char* name;
        Columns columns;
        std::string line;
        std::string sent;  // the first 68 (form) or 42 (variable) bytes after trimming
    };
    const std::string z7(7, '\0');
    const Case cases[] = {
        {"blanks at the ends of two columns", Columns::FormField, "AB       X  ",
         "AB" + z7 + "X" + std::string(58, '\0')},
        {"position 0 never trimmed", Columns::Variable, " ", " " + std::string(41, '\0')},
        {"space at position 1 removed", Columns::Variable, "A B", std::string("A\0B", 3) + std::string(39, '\0')},
        {"0x80 at a column end removed", Columns::Variable, "AB\x80", "AB" + std::string(40, '\0')},
        {"0x80 before a printable stays", Columns::Variable, "AB\x80Q", "AB\x80Q" + std::string(38, '\0')},
        {"column ending in a printable unchanged", Columns::FormField, "         1  2  3",
         " " + std::string(8, '\0') + "1" + std::string(2, '\0') + "2" + std::string(2, '\0') + "3" +
             std::string(52, '\0')},
        {"blanks before a printable kept", Columns::FormField, "A  B     ", "A  B" + std::string(64, '\0')},
        {"control characters and DEL are blanks", Columns::FormField, "A\t\x7f\x01", "A" + std::string(67, '\0')},
        {"positions 65-67 as read", Columns::FormField,
         "F" + std::string(64, ' ') + "  x",
         "F" + std::string(64, '\0') + "  x"},
        {"variable position 41 as read", Columns::Variable, "V" + std::string(40, ' ') + " ",
         "V" + std::string(40, '\0') + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t line[kTaskLineArea] = {};
        std::memcpy(line, c.line.data(), c.line.size());
        Trim_Columns(line, c.columns);
        const std::size_t n = c.columns == Columns::FormField ? kFormLineBlock : kVariableLineBlock;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(line), n), c.sent);
        // Nothing beyond the columns and their tail is touched.
        for (std::size_t i = c.line.size() > n ? c.line.size() : n; i < kTaskLineArea; ++i) EXPECT_EQ(line[i], 0);
    }
}

TEST(TaskFileHelpers, NamesSettingsAmblesTimeLines) {
    EXPECT_STREQ(Task_Name_Of("ORDERS.TXT"), "ORDERS.TXT");
    EXPECT_STREQ(Task_Name_Of("dir/sub/ORDERS.TXT"), "ORDERS.TXT");
    EXPECT_STREQ(Task_Name_Of("C:\\tasks\\A.TXT"), "A.TXT");
    // The folder does not count: ABCDEFGH.TXT with 12 characters fits behind a long path,
    // ABCDEFGHI.TXT with 13 does not.
    EXPECT_TRUE(Task_Name_Fits("/a/very/long/folder/name/ABCDEFGH.TXT"));
    EXPECT_FALSE(Task_Name_Fits("ABCDEFGHI.TXT"));

    std::uint8_t line[kTaskLineArea] = {};
    std::string s = "S";
    for (int i = 0; i < 17; ++i) s += "12";
    s += "E\n";
    std::memcpy(line, s.data(), s.size());
    std::uint8_t block[17];
    Settings_From_Line(line, block);
    for (std::uint8_t b : block) EXPECT_EQ(b, 0x12);
    line[1] = 'A';
    line[2] = '1';
    line[3] = '?';
    line[4] = '?';
    Settings_From_Line(line, block);
    EXPECT_EQ(block[0], 0x11);
    EXPECT_EQ(block[1], 0xFF);

    std::uint8_t amble[kTaskLineArea] = {};
    // The text starts at position 11, behind nine characters of keyword and colon and two spaces.
    // HELLO gives 5, and the 14 characters of the next line are held to 10.
    std::memcpy(amble, "PREAMBLE:  HELLO", 16);
    EXPECT_EQ(Amble_Text_Length(amble), 5u);
    std::memcpy(amble, "PREAMBLE:  0123456789ABCD", 25);
    EXPECT_EQ(Amble_Text_Length(amble), 10u);
    std::memcpy(amble, "SHORT", 6);
    // Without this the digits of the line before would still stand from position 11 on, and the
    // short line would seem to have a text.
    std::memset(amble + 5, 0, sizeof amble - 5);
    EXPECT_EQ(Amble_Text_Length(amble), 0u);

    std::uint8_t t[kTaskLineArea] = {};
    // Upper and lower case are alike and what follows the eight letters is ignored. TIMESHOX below
    // fails on its eighth letter alone.
    std::memcpy(t, "timelong   x", 12);
    EXPECT_EQ(Time_Line_Kind(t), 2);
    std::memcpy(t, "TimeShot", 8);
    EXPECT_EQ(Time_Line_Kind(t), 1);
    std::memcpy(t, "TIMESHOX", 8);
    EXPECT_EQ(Time_Line_Kind(t), 0);
}

}  // namespace
}  // namespace vek::test
