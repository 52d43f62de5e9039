// Decimal fields in the scratch buffer and the terminal file table read from
// the status reply.
#include <cstring>

#include "support/upload_fixture.h"

namespace vek::test {
namespace {

using UploadFileTableTest = UploadTest;

ScratchArea g_area;

// Clears the buffer first, so that digits left by a longer earlier case cannot be read as part of
// this one.
void Fill(std::size_t at, const std::string& bytes) {
    Clear_Scratch(g_area);
    std::memcpy(g_area + at, bytes.data(), bytes.size());
}

// Spaces are skipped from p on, then digits are taken up to the first other byte; without a digit
// the value is 0. Position 128 is the border: 123 placed at 126 reads as 12, and a start at 128 or
// beyond gives 0. Values above 65535 become 65535.
TEST_F(UploadFileTableTest, GetDecimal) {
    struct Case {
        const char* name;
        std::size_t at;
        std::string bytes;
        int p;
        int value;
    };
    // The literal with \xB3 is split before the 4 because the compiler would otherwise take the 4
    // as another digit of the escape.
    const Case cases[] = {
        {"leading spaces", 0, "  42X", 0, 42},
        {"letter first", 0, "X42", 0, 0},
        {"ends at a space", 0, " 1 2", 0, 1},
        {"tab is not a space", 0, "\t7", 0, 0},
        {"sign not recognised", 0, "-5", 0, 0},
        {"five nines saturate", 0, "99999", 0, 65535},
        {"one above the top", 0, "65536", 0, 65535},
        {"the top itself", 0, "65535", 0, 65535},
        {"leading zeros", 0, "00012", 0, 12},
        {"endless digits", 0, std::string(127, '9'), 0, 65535},
        {"high byte ends the number", 0, "12\xB3" "4", 0, 12},
        {"stops before position 128", 126, "123", 126, 12},
        {"start at 128", 126, "123", 128, 0},
        {"start beyond", 0, "1", 200, 0},
        {"spaces up to the end", 100, std::string(29, ' '), 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fill(c.at, c.bytes);
        EXPECT_EQ(Get_Decimal(g_area, static_cast<std::uint8_t>(c.p)), c.value);
    }
}

// The power of ten in d belongs to the first position: 10 writes two positions, 100 three, and
// higher digits are dropped, so 123 gives 23. With a space as f, 8 gets a blank in front but 9
// gets a 0. A negative v, or a d that is no power of ten, writes nothing.
TEST_F(UploadFileTableTest, PutDecimal) {
    struct Case {
        const char* name;
        int v, d;
        char f;
        int p;
        std::string expected;  // positions p.. after a fill of '#'
    };
    const Case cases[] = {
        {"zero padded 0", 0, 10, '0', 9, "00#"},
        {"zero padded 9", 9, 10, '0', 9, "09#"},
        {"two digits", 16, 10, '0', 9, "16#"},
        {"space fill", 8, 10, ' ', 0, " 8#"},
        {"one below a power of ten keeps a 0", 9, 10, ' ', 0, "09#"},
        {"three positions", 5, 100, ' ', 0, "  5#"},
        {"99 in three", 99, 100, ' ', 0, "099#"},
        {"zero with space fill leaves the last", 0, 100, ' ', 0, "  ##"},
        {"too large keeps the low digits", 123, 10, '0', 0, "23#"},
        {"negative writes nothing", -1, 10, '0', 0, "###"},
        {"divisor not a power of ten", 5, 15, '0', 0, "###"},
        {"divisor 0", 5, 0, '0', 0, "###"},
        {"stops at the end of the buffer", 12, 100, '0', 127, "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The # makes untouched positions visible: one at the end of an expected text shows that
        // the number stopped in time, and the check before p that it did not start early.
        std::memset(g_area, '#', kScratchSize);
        Put_Decimal(g_area, c.v, c.d, c.f, static_cast<std::uint8_t>(c.p));
        const std::size_t n = std::min(c.expected.size(), kScratchSize - static_cast<std::size_t>(c.p));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(g_area) + c.p, n), c.expected);
        if (c.p > 0) {
            EXPECT_EQ(g_area[c.p - 1], '#');
        }
    }
}

// Six digits are there but a length of 2 must give 12. The length 0 straight after shows that the
// digits of the call before are gone.
TEST_F(UploadFileTableTest, ParseDecimalEndsWithTheCopiedBytes) {
    const std::uint8_t src[] = {'1', '2', '3', '4', '5', '6'};
    EXPECT_EQ(Parse_Decimal(g_area, src, 2), 12);
    EXPECT_EQ(Parse_Decimal(g_area, src, 0), 0);
    std::vector<std::uint8_t> wide(300, '1');
    EXPECT_EQ(Parse_Decimal(g_area, wide.data(), wide.size()), 65535);  // at most 128 bytes taken
    EXPECT_EQ(g_area[128], 0);
}

TEST_F(UploadFileTableTest, LoadFileTableFromTheStatusReply) {
    Online();
    // An entry is 17 bytes: the record count takes five from offset 8, the field count two from
    // offset 14. For entry 3 that makes 59 and 65.
    std::string text = Status_Text(One_File(0, 7, 2));
    // Entry 3: two spaces and "120" for the records, " 4" for the fields.
    text.replace(59, 5, "  120");
    text.replace(65, 2, " 4");
    text.replace(17 * 1 + 8, 5, "12 34");        // ends at the space
    text.replace(17 * 2 + 8, 5, "9\xFF" "999");  // ends at the pad byte
    text.replace(17 * 2 + 14, 2, "\x7F\x7F");    // nothing but pad bytes
    text.replace(17 * 8 + 8, 5, "99999");        // saturates
    text.replace(17 * 8 + 14, 2, "99");
    Push(Status_Answer(text));
    EXPECT_EQ(Load_File_Table(), 1);
    EXPECT_EQ(Sent(), Status_Request());
    struct Row {
        int i, records, fields;
    };
    for (const Row r : {Row{0, 7, 2}, Row{1, 12, 0}, Row{2, 9, 0}, Row{3, 120, 4}, Row{4, 0, 0}, Row{8, 65535, 99}}) {
        SCOPED_TRACE(r.i);
        EXPECT_EQ(File_Entry(r.i).record_count, r.records);
        EXPECT_EQ(File_Entry(r.i).field_count, r.fields);
    }
    // An index outside the table gives a zero count instead of reading beyond it.
    EXPECT_EQ(File_Entry(9).record_count, 0);
    EXPECT_EQ(File_Entry(-1).record_count, 0);
}

// The first load puts 500 into entry 4 so that a leftover would show. A reply that ends properly
// after the eight characters of DATA0 and its blanks counts as success, although it stops just
// before the first record count; the missing numbers are zeros.
TEST_F(UploadFileTableTest, FailedOrShortStatusReadGivesZerosNotLeftovers) {
    struct Case {
        const char* name;
        Bytes answer;
        bool silence;
        int result, error;
    };
    const Case cases[] = {
        {"silent", B({'x'}), true, 0, -4},
        {"refused", B({'x', 0x15}), false, 0, 0},
        {"reply cut short", Cat({B({'x', 0x06, 0x02}), B(Status_Text(One_File(4, 3, 3)).substr(0, 70))}), true, 0, -4},
        {"short but whole reply", Cat({B({'x', 0x06, 0x02}), B("DATA0   "), B({0x03})}), false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Online();
        Push(Status_Answer(Status_Text(One_File(4, 500, 6))));
        ASSERT_EQ(Load_File_Table(), 1);
        ASSERT_EQ(File_Entry(4).record_count, 500);
        Push(c.answer);
        if (c.silence) dev().Push_Silence();
        EXPECT_EQ(Load_File_Table(), c.result);
        EXPECT_EQ(VEK_Get_Last_Error(), c.error);
        for (int i = 0; i < kDataFiles; ++i) {
            EXPECT_EQ(File_Entry(i).record_count, 0) << i;
            EXPECT_EQ(File_Entry(i).field_count, 0) << i;
        }
    }
}

// The status request needs the online flag, as the upload and delete frames do.
TEST_F(UploadFileTableTest, LoadFileTableOfflineSendsNothing) {
    Open();
    EXPECT_EQ(Load_File_Table(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -7);
    EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace vek::test
