// Names printed by the tool: nothing in them reaches the terminal as a
// control, and what is readable stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "shown_name.h"

namespace vek::test {
namespace {

TEST(ShownNameTest, ControlsAndBrokenUtf8EscapedTheRestKept) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"", ""},
        {"rfc2217://10.1.2.3:4001", "rfc2217://10.1.2.3:4001"},
        {"C:\\tasks\\T1.TSK", "C:\\tasks\\T1.TSK"},  // a backslash is no control
        {"TASK\x1b]0;owned\x07.TSK", "TASK\\x1B]0;owned\\x07.TSK"},
        {"\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
        {"a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd"},
        {std::string("P\0x", 3), "P\\x00x"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"X\x16\x05" "B2", "X\\x16\\x05B2"},
        // UTF-8 characters are names too; the C1 controls are not.
        {"Lager S\xc3\xbc" "d", "Lager S\xc3\xbc" "d"},
        {"\xe2\x82\xac \xf0\x9f\x93\xa6", "\xe2\x82\xac \xf0\x9f\x93\xa6"},
        {"\xc2\xa0", "\xc2\xa0"},
        {"\xc2\x9b" "31m", "\\xC2\\x9B31m"},
        {"\xc2\x85", "\\xC2\\x85"},
        // Bytes that are not UTF-8: a lone lead, a lone continuation, an
        // overlong form, a surrogate, beyond U+10FFFF, cut at the end.
        {"a\xc3", "a\\xC3"},
        {"\x80x", "\\x80x"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"\xe2\x82", "\\xE2\\x82"},
        {"\xff\xfe", "\\xFF\\xFE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::Shown(c.name), c.shown) << c.shown;
    }
}

// Tables align shown names by characters: a letter beyond ASCII takes one
// column however many bytes it has.
TEST(ShownNameTest, PaddedToColumnsNotBytes) {
    struct Case {
        std::string shown;
        std::size_t columns;
        std::string padded;
    };
    const Case cases[] = {
        {"port", 8, "port    "},
        {"p\xc3\xb6rt", 8, "p\xc3\xb6rt    "},
        {"\xe2\x82\xac\xf0\x9f\x93\xa6", 4, "\xe2\x82\xac\xf0\x9f\x93\xa6  "},
        {"\\x1B[2J", 8, "\\x1B[2J "},  // an escape takes its four columns
        {"wider", 3, "wider"},
        {"", 2, "  "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::Padded_To(c.shown, c.columns), c.padded) << c.shown;
    }
}

}  // namespace
}  // namespace vek::test
