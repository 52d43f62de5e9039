// The upload settings file "UPLOAD.SET": its keywords, defaults and faults.
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_folder.h"
#include "support/upload_fixture.h"

namespace vek::test {
namespace {

using UploadSettingsTest = UploadTest;

struct Expected {
    std::string separator;
    std::string line_end;
    bool header;
    // Not compared by Expect_Format; each test checks the return value itself.
    int result;
};

void Expect_Format(const Expected& e) {
    // Turned into strings so that the characters are compared and not the pointers.
    EXPECT_EQ(std::string(Upload_Format().separator), e.separator);
    EXPECT_EQ(std::string(Upload_Format().line_end), e.line_end);
    EXPECT_EQ(Upload_Format().header, e.header);
}

// The words are matched in order, and the first miss ends the matching: "Tab" leaves the CRLF
// after it unused, so the line end stays at CR. Words matched before the miss keep their effect,
// so "','", CRLF, Maybe gives a comma and CR LF with result 0.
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
        // Any result other than full success records -10, even when some of the words were taken.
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

// Opening the file must ask for read access only; asking for write access as well would fail for
// an ordinary user.
TEST_F(UploadSettingsTest, ReadOnlyFileIsUsedAndLeftUnchanged) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "';'\nLF\nNo\n");
    ASSERT_EQ(::chmod("UPLOAD.SET", 0444), 0);
    EXPECT_EQ(Read_Upload_Settings(), 1);
    Expect_Format({";", "\n", 0, 1});
    EXPECT_EQ(folder.Read("UPLOAD.SET"), "';'\nLF\nNo\n");
}

// Some systems let a folder be opened for reading and fail only at the first read. Both ways must
// end in the defaults and -10.
TEST_F(UploadSettingsTest, AFolderNamedLikeTheFileIsAFaultyFile) {
    TempFolder folder;
    std::filesystem::create_directory("UPLOAD.SET");
    EXPECT_EQ(Read_Upload_Settings(), 0);
    Expect_Format({",", "\r", 1, 0});
    EXPECT_EQ(VEK_Get_Last_Error(), -10);
}

// The first read sets three values that all differ from the defaults, so anything carried over
// into the second read would show.
TEST_F(UploadSettingsTest, EachCallRewritesTheFormat) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "Space\nLF\nNo\n");
    ASSERT_EQ(Read_Upload_Settings(), 1);
    std::filesystem::remove("UPLOAD.SET");
    EXPECT_EQ(Read_Upload_Settings(), 0);
    Expect_Format({",", "\r", 1, 0});
}

// A keyword matches when the word begins with it, in any letter case. "CRLF" also begins with
// "CR", so CRLF has to stand before CR in the list; "CRXX" falls through to CR.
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
        // Starts at a value no match can give, so a miss that wrote to it would be noticed.
        int index = -1;
        EXPECT_EQ(Match_Keyword(kLineEndList, kLineEndKeywords, c.word, &index), c.matched);
        EXPECT_EQ(index, c.index);  // unchanged on a miss
    }
    // The quotes belong to the keyword, which is why a bare comma in the file does not match.
    EXPECT_STREQ(kSeparatorList[1], "','");
    EXPECT_STREQ(kSeparatorList[2], "';'");
}

}  // namespace
}  // namespace vek::test
