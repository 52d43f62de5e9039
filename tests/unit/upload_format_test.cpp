// The upload format's pure rules: the settings words from a text, and the
// pieces around fields and records that every writer of upload output uses.
#include <string>

#include "support/temp_folder.h"
#include "support/upload_fixture.h"
#include "upload/upload_format.h"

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

TEST_F(UploadFormatTest, SettingsFileIsReadUpToItsLimit) {
    TempFolder folder;
    // The words come too late: the reading stops before them.
    folder.Write("UPLOAD.SET", std::string(kSettingsRead, ' ') + "None None No");
    EXPECT_EQ(Read_Upload_Settings(), 0);
    EXPECT_STREQ(Upload_Format().separator, ",");
    // Just inside the limit they count.
    folder.Write("UPLOAD.SET", std::string(kSettingsRead - 12, ' ') + "None None No" + std::string(100, 'x'));
    EXPECT_EQ(Read_Upload_Settings(), 1);
    EXPECT_STREQ(Upload_Format().separator, "");
    EXPECT_FALSE(Upload_Format().header);
}

}  // namespace
}  // namespace vek::test
