// The upload settings file "UPLOAD.SET": its keywords, defaults and faults.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/pty.h"
#include "support/temp_folder.h"
#include "support/upload_fixture.h"
#include "support/watchdog.h"

namespace vek::test {
namespace {

using UploadSettingsTest = UploadTest;

struct Expected {
    std::string separator;
    std::string line_end;
    bool header;
    int result;
};

void Expect_Format(const Expected& e) {
    EXPECT_EQ(std::string(Upload_Format().separator), e.separator);
    EXPECT_EQ(std::string(Upload_Format().line_end), e.line_end);
    EXPECT_EQ(Upload_Format().header, e.header);
}

TEST_F(UploadSettingsTest, KeywordTable) {
    struct Case {
        const char* contents;
        Expected e;
    };
    const Case cases[] = {
        {"','\nCRLF\nYes\n", {",", "\r\n", 1, 1}},
        {"';'\nCRLF\nNo\n", {";", "\r\n", 0, 1}},
        {"None\nLF\nYes\n", {"", "\n", 1, 1}},
        {"Space\nLF\nNo\n", {" ", "\n", 0, 1}},
        {"none\nnone\nno\n", {"", "", 0, 1}},
        {"';'\nCR\nYes", {";", "\r", 1, 1}},           // no line end after the last word
        {"  \t','   \n\n  cr\t\tyes  ", {",", "\r", 1, 1}},  // any white space
        {"Spaces\nLFCR\nNothing\n", {" ", "\n", 0, 1}},  // matched by their beginning
        {"None\nCRLF\nYes\nanything\nat all", {"", "\r\n", 1, 1}},
        {"None", {"", "", 0, 1}},  // the last word is matched again: None, None, No
        {"','", {",", "\r", 1, 0}},
        {"','\nCRLF\nMaybe\n", {",", "\r\n", 1, 0}},
        {"Tab\nCRLF\nYes\n", {",", "\r", 1, 0}},
        {",\nCRLF\nYes\n", {",", "\r", 1, 0}},  // a lone comma is no keyword
        {"'\n", {",", "\r", 1, 0}},
        {"';'\nCRL\nNo\n", {";", "\r", 0, 1}},  // too short for CRLF, so CR
        {"", {",", "\r", 1, 0}},
        {"\n \n\t", {",", "\r", 1, 0}},
        {"Spaceeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee LF No", {" ", "\n", 0, 1}},  // long word read whole
        {"Nonexxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\nxxxxxxxxxxxxxxxxxxxxxxxxCRLF\nYes", {"", "\r", 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.contents)));
        Fresh();
        TempFolder folder;
        folder.Write("UPLOAD.SET", c.contents);
        EXPECT_EQ(Read_Upload_Settings(), c.e.result);
        Expect_Format(c.e);
        EXPECT_EQ(VEK_Get_Last_Error(), c.e.result == 1 ? 0 : -10);
    }
}

TEST_F(UploadSettingsTest, MissingFileGivesTheDefaultsAndAMessage) {
    TempFolder folder;
    VEK_Remot_Set_Debug_On();
    EXPECT_EQ(Read_Upload_Settings(), 0);
    Expect_Format({",", "\r", 1, 0});
    EXPECT_EQ(VEK_Get_Last_Error(), -10);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Upload Set Error"});
}

TEST_F(UploadSettingsTest, ReadOnlyFileIsUsedAndLeftUnchanged) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "';'\nLF\nNo\n");
    ASSERT_EQ(::chmod("UPLOAD.SET", 0444), 0);
    EXPECT_EQ(Read_Upload_Settings(), 1);
    Expect_Format({";", "\n", 0, 1});
    EXPECT_EQ(folder.Read("UPLOAD.SET"), "';'\nLF\nNo\n");
}

TEST_F(UploadSettingsTest, AFolderNamedLikeTheFileIsAFaultyFile) {
    TempFolder folder;
    std::filesystem::create_directory("UPLOAD.SET");
    EXPECT_EQ(Read_Upload_Settings(), 0);
    Expect_Format({",", "\r", 1, 0});
    EXPECT_EQ(VEK_Get_Last_Error(), -10);
}

// Only a regular file is the settings file. A FIFO (whose open would wait
// for a writer), a device (which may never end, or hold valid words) or a
// folder of that name is a file that cannot be read: the defaults and -10,
// at once. A link to a regular file is read as that file.
TEST_F(UploadSettingsTest, OnlyARegularFileIsRead) {
    enum class Kind { Fifo, Pty_With_Words, Zero_Device, Null_Device, Folder, Link_To_File };
    struct Case {
        const char* name;
        Kind kind;
        Expected e;
    };
    const Expected defaults = {",", "\r", true, 0};
    const Case cases[] = {
        {"FIFO without a writer", Kind::Fifo, defaults},
        {"pty holding valid words", Kind::Pty_With_Words, defaults},
        {"device that never ends", Kind::Zero_Device, defaults},
        {"empty device", Kind::Null_Device, defaults},
        {"folder", Kind::Folder, defaults},
        {"link to a regular file", Kind::Link_To_File, {"", "", false, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        TempFolder folder;
        const std::filesystem::path set = folder.path() / "UPLOAD.SET";
        Pty pty;
        std::function<void()> release = [] {};
        switch (c.kind) {
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(set.c_str(), 0600), 0);
                release = [set] { Release_Fifo_Reader(set); };
                break;
            case Kind::Pty_With_Words:
                pty.Write(B("None\nNone\nNo\n"));
                std::filesystem::create_symlink(pty.Slave(), set);
                release = [&pty] { pty.Hang_Up(); };
                break;
            case Kind::Zero_Device:
                std::filesystem::create_symlink("/dev/zero", set);
                break;
            case Kind::Null_Device:
                std::filesystem::create_symlink("/dev/null", set);
                break;
            case Kind::Folder:
                std::filesystem::create_directory(set);
                break;
            case Kind::Link_To_File:
                folder.Write("words", "None\nNone\nNo\n");
                std::filesystem::create_symlink(folder.path() / "words", set);
                break;
        }
        Watchdog watchdog(std::chrono::seconds(3), release);
        EXPECT_EQ(Read_Upload_Settings(), c.e.result);
        watchdog.Stop();
        EXPECT_FALSE(watchdog.Fired()) << "the reading waited on it";
        Expect_Format(c.e);
        EXPECT_EQ(VEK_Get_Last_Error(), c.e.result == 1 ? 0 : -10);
    }
}

TEST_F(UploadSettingsTest, EachCallRewritesTheFormat) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "Space\nLF\nNo\n");
    ASSERT_EQ(Read_Upload_Settings(), 1);
    std::filesystem::remove("UPLOAD.SET");
    EXPECT_EQ(Read_Upload_Settings(), 0);
    Expect_Format({",", "\r", 1, 0});
}

TEST_F(UploadSettingsTest, MatchKeywordFirstInListOrderWins) {
    struct Case {
        const char* word;
        int matched, index;
    };
    const Case cases[] = {
        {"CRLF", 1, 1}, {"crlf", 1, 1}, {"CRXX", 1, 2}, {"cR", 1, 2}, {"LFCR", 1, 3},
        {"C", 0, -1},   {"", 0, -1},    {"NONE", 1, 0}, {"Non", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        int index = -1;
        EXPECT_EQ(Match_Keyword(kLineEndList, kLineEndKeywords, c.word, &index), c.matched);
        EXPECT_EQ(index, c.index);  // unchanged on a miss
    }
    EXPECT_STREQ(kSeparatorList[1], "','");
    EXPECT_STREQ(kSeparatorList[2], "';'");
}

}  // namespace
}  // namespace vek::test
