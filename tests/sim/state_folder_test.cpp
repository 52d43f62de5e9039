// The state folder: escaping and a save/load round trip of every part.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "state_folder.h"
#include "support/temp_folder.h"

using namespace vek::sim;
using vek::test::TempFolder;
namespace fs = std::filesystem;

// Fixed pairs pin down the exact text form in both directions. The sweep over all byte values then
// checks that nothing is lost, and the last loop that broken escapes are refused.
TEST(StateFolder, EscapingCoversEveryByte) {
    // The fourth case gives its length, 5, because it starts with a zero byte, where a plain
    // literal would end. Comma and backslash get a backslash in front; the other bytes here become
    // \x and two uppercase hex digits.
    struct Case { std::string raw, text; } cases[] = {
        {"plain text", "plain text"},
        {"a,b", "a\\,b"},
        {"back\\slash", "back\\\\slash"},
        {std::string("\0\n\r\x7f\xff", 5), "\\x00\\x0A\\x0D\\x7F\\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Escape_Field(c.raw), c.text);
        Bytes back;
        ASSERT_TRUE(Unescape_Field(c.text, &back));
        EXPECT_EQ(back, c.raw);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    Bytes back;
    ASSERT_TRUE(Unescape_Field(Escape_Field(all), &back));
    EXPECT_EQ(back, all);
    // In order: a backslash with nothing after it, an unknown escape letter, no hex digits, only
    // one hex digit, and a character that is not a hex digit.
    for (const char* bad : {"\\", "\\q", "\\x", "\\x4", "\\xG0"}) EXPECT_FALSE(Unescape_Field(bad, &back)) << bad;
}

TEST(StateFolder, RoundTrip) {
    TempFolder dir;
    TerminalState s = Sample_State(4, 3);
    s.files[0].name = "ORD,ERS";
    s.files[5].field_count = 2;
    // The first field holds a zero byte, the separator, the escape character and a newline, so it
    // survives only if escaping works on both save and load. Next to it are an empty field and a
    // long one of bytes above ASCII.
    s.files[5].records = {{std::string("\0,\\\n", 4), ""}, {"x", std::string(255, '\xfe')}};
    s.date = "31-12-99";
    s.time = "23:59";
    s.identifier = "07";
    s.scan_data = "line\nbreak";
    s.flags['A'] = "";
    s.flags['S'] = "x=y";
    s.memory_tests = 12;
    // The values run from 0 to 16 * 15 = 240, so they fit a byte and are all different; a swapped
    // or dropped byte would show.
    for (std::size_t i = 0; i < 17; ++i) s.settings[i] = static_cast<std::uint8_t>(i * 15);
    s.settings_form = SettingsForm::Nibble;
    s.amble1 = "HEAD";
    s.amble2 = "TAIL";
    // The length is explicit to keep the inner zeros: 4 letters, 4 zeros and 2 more characters
    // make 10.
    s.task.announcement = std::string("TASK\0\0\0\0AB", 10);
    s.task.sections = {{"CF1", {std::string("H\0,", 3), "line"}}, {"CGTx", {"2"}}};
    s.task.free_task_held = true;
    s.task.free_header = "FREE     01 1";
    s.task.free_lines = {std::string("TIMESHOT\0", 9)};
    std::string err;
    ASSERT_TRUE(Save_State(dir.path().string(), s, &err)) << err;
    EXPECT_TRUE(fs::exists(dir.path() / "file8.txt"));

    TerminalState r;
    ASSERT_TRUE(Load_State(dir.path().string(), r, &err)) << err;
    for (std::size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.files[i].name, s.files[i].name);
        EXPECT_EQ(r.files[i].field_count, s.files[i].field_count);
        EXPECT_EQ(r.files[i].records, s.files[i].records);
    }
    EXPECT_EQ(r.date, s.date);
    EXPECT_EQ(r.time, s.time);
    EXPECT_EQ(r.identifier, s.identifier);
    EXPECT_EQ(r.scan_data, s.scan_data);
    EXPECT_EQ(r.flags, s.flags);
    EXPECT_EQ(r.memory_tests, 12u);
    EXPECT_EQ(r.settings, s.settings);
    EXPECT_EQ(r.settings_form, SettingsForm::Nibble);
    EXPECT_EQ(r.amble1, "HEAD");
    EXPECT_EQ(r.amble2, "TAIL");
    EXPECT_EQ(r.task.announcement, s.task.announcement);
    ASSERT_EQ(r.task.sections.size(), 2u);
    EXPECT_EQ(r.task.sections[0].command, "CF1");
    EXPECT_EQ(r.task.sections[0].blocks, s.task.sections[0].blocks);
    EXPECT_EQ(r.task.sections[1].blocks, s.task.sections[1].blocks);
    EXPECT_TRUE(r.task.free_task_held);
    EXPECT_EQ(r.task.free_header, s.task.free_header);
    EXPECT_EQ(r.task.free_lines, s.task.free_lines);

    // The data files are plain delimited text.
    std::ifstream in(dir.path() / "file0.txt");
    std::string line;
    std::getline(in, line);
    // File 0 was renamed above but kept its sample records, whose fields are named by record and
    // field number.
    EXPECT_EQ(line, "R1F1,R1F2,R1F3");
}

TEST(StateFolder, HandEditedFolder) {
    TempFolder dir;
    // The CRLF line ends must not become part of the values, and settings that are not mentioned
    // keep what the state already had.
    dir.Write("settings.txt", "# comment\r\nfields.3=2\r\nname.3=SCANS\r\ndate=01-02-03\r\n");
    dir.Write("file3.txt", "a,b\r\nc\\,d,e\r\n");
    TerminalState s;
    std::string err;
    ASSERT_TRUE(Load_State(dir.path().string(), s, &err)) << err;
    EXPECT_EQ(s.files[3].name, "SCANS");
    EXPECT_EQ(s.files[3].field_count, 2u);
    ASSERT_EQ(s.files[3].records.size(), 2u);
    // The escaped comma stays inside its field, so this line has two fields, as fields.3 says, and
    // not three.
    EXPECT_EQ(s.files[3].records[1], (std::vector<Bytes>{"c,d", "e"}));
    EXPECT_EQ(s.date, "01-02-03");
    EXPECT_EQ(s.time, "00:00:00");  // not in the folder: unchanged
}

TEST(StateFolder, MalformedContentIsReportedAndLeavesStateAlone) {
    // Each case is one bad file alone in a fresh folder, so a failure can only come from that
    // line. Files are numbered 0 to 8, which puts fields.9 out of range, and settings=00 gives one
    // byte where 17 are needed.
    const std::pair<const char*, const char*> cases[] = {
        {"settings.txt", "nonsense\n"},
        {"settings.txt", "colour=blue\n"},
        {"settings.txt", "fields.3=100\n"},
        {"settings.txt", "fields.9=1\n"},
        {"settings.txt", "settings=00\n"},
        {"settings.txt", "settings_form=odd\n"},
        {"settings.txt", "memory_tests=-1\n"},
        {"file2.txt", "bad\\escape\n"},
        {"task_blocks.txt", "\\x1\n"},
        {"task_blocks.txt", "CGS\n"},
        {"task_blocks.txt", "CF1\n"},
    };
    for (const auto& [file, text] : cases) {
        SCOPED_TRACE(text);
        TempFolder dir;
        dir.Write(file, text);
        TerminalState s;
        // This differs from the default date, so both a partly applied load and a reset to
        // defaults would be noticed.
        s.date = "kept";
        std::string err;
        EXPECT_FALSE(Load_State(dir.path().string(), s, &err));
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(s.date, "kept");
    }
    TerminalState s;
    std::string err;
    // A missing folder is an error, while a folder that lacks some of the files loads, as
    // HandEditedFolder shows.
    EXPECT_FALSE(Load_State("/nonexistent/vek-sim-state", s, &err));
}
