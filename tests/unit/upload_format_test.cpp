// The upload format's pure rules: the settings words from a text, and the
// pieces around fields and records that every writer of upload output uses.
#include <algorithm>
#include <string>

#include "support/temp_folder.h"
#include "support/upload_fixture.h"
#include "upload_format.h"

namespace vek::test {
namespace {

using UploadFormatTest = UploadTest;

TEST_F(UploadFormatTest, ParseTakesExactlyTheGivenBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t length;
        const char* separator;
        const char* line_end;
        bool header;
        int result;
    };
    const std::string zero_inside("Sp\0ace LF No", 12);
    const Case cases[] = {
        {"whole text", "';'\nCRLF\nNo\n", 12, ";", "\r\n", false, 1},
        // Cut after "LF": that word is matched again as the header word.
        {"length ends the text", "None\nLF\nNo\n", 7, "", "\n", true, 0},
        {"nothing", "None", 0, ",", "\r", true, 0},
        {"a zero byte ends what is compared", zero_inside, zero_inside.size(), ",", "\r", true, 0},
        {"a zero byte after a keyword", std::string("Space\0x LF No", 13), 13, " ", "\n", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploadFormat format;
        EXPECT_EQ(Parse_Upload_Settings(c.text.data(), c.length, &format), c.result);
        EXPECT_STREQ(format.separator, c.separator);
        EXPECT_STREQ(format.line_end, c.line_end);
        EXPECT_EQ(format.header, c.header);
    }
    UploadFormat format;
    EXPECT_EQ(Parse_Upload_Settings(nullptr, 5, &format), 0);
    EXPECT_STREQ(format.line_end, "\r");
}

TEST_F(UploadFormatTest, PiecesOfARecordFile) {
    UploadFormat format;
    ASSERT_EQ(Parse_Upload_Settings("',' CRLF Yes", 12, &format), 1);
    std::string out;
    Append_Header(out, format, "H");
    for (const char* record : {"abc", "def"}) {
        for (int f = 0; f < 3; ++f) Append_Field(out, format, std::string(1, record[f]), f == 2);
    }
    EXPECT_EQ(out, "H\r\na,b,c\r\nd,e,f\r\n");

    ASSERT_EQ(Parse_Upload_Settings("None None No", 12, &format), 1);
    out.clear();
    Append_Header(out, format, "H");
    Append_Field(out, format, "x", false);
    Append_Field(out, format, "y", true);
    EXPECT_EQ(out, "xy");
    EXPECT_EQ(Field_End(format, true), "");
}

// However the text is split into pieces, its words are the same: a word, or
// the blanks after the third one, may run across any number of pieces.
TEST_F(UploadFormatTest, PiecesReadLikeTheWholeText) {
    const std::string long_word = "Space" + std::string(9000, 'e');
    const std::string texts[] = {
        "';'\nCRLF\nNo\n",
        "  None \t\n  LF   Yes",
        long_word + "\nLF\nNo\nanything after",
        "None",
        "','\nCRLF\nMaybe\n",
        std::string(5000, ' ') + "Space" + std::string(5000, '\n') + "CR" + std::string(5000, '\t') + "No",
        std::string("Sp\0ace LF No", 12),
        "",
    };
    for (const std::string& text : texts) {
        UploadFormat whole;
        const int expected = Parse_Upload_Settings(text.data(), text.size(), &whole);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)) + " in pieces of " + std::to_string(piece));
            SettingsWords words;
            for (std::size_t at = 0; at < text.size() && words.Feed(text.data() + at, std::min(piece, text.size() - at));
                 at += piece) {
            }
            UploadFormat pieced;
            EXPECT_EQ(words.Finish(&pieced), expected);
            EXPECT_STREQ(pieced.separator, whole.separator);
            EXPECT_STREQ(pieced.line_end, whole.line_end);
            EXPECT_EQ(pieced.header, whole.header);
        }
    }
    // What the pieces found, for a message.
    SettingsWords words;
    EXPECT_FALSE(words.Feed("None CR Maybe more", 18));  // the third word has ended
    UploadFormat format;
    EXPECT_EQ(words.Finish(&format), 0);
    EXPECT_EQ(words.Count(), 3);
    EXPECT_EQ(words.Word(2), "Maybe");
    EXPECT_EQ(words.Unmatched(), 2);
}

// No cap on how far into the file the words stand; only the words count.
TEST_F(UploadFormatTest, SettingsFileIsReadUpToItsThirdWordHoweverFar) {
    TempFolder folder;
    folder.Write("UPLOAD.SET", "';'" + std::string(70000, ' ') + "LF\nNo\n");
    EXPECT_EQ(Read_Upload_Settings(), 1);
    EXPECT_STREQ(Upload_Format().separator, ";");
    EXPECT_STREQ(Upload_Format().line_end, "\n");
    EXPECT_FALSE(Upload_Format().header);
    // A long first word, over many reads, is matched by its beginning.
    folder.Write("UPLOAD.SET", "Space" + std::string(100000, 'x') + "\nCRLF\nNo");
    EXPECT_EQ(Read_Upload_Settings(), 1);
    EXPECT_STREQ(Upload_Format().separator, " ");
    EXPECT_STREQ(Upload_Format().line_end, "\r\n");
    EXPECT_FALSE(Upload_Format().header);
}

}  // namespace
}  // namespace vek::test
