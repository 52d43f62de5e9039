// The byte-keeping text forms of a record's fields and the digest of a
// record list: written out literally, read back exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.h"
#include "field_text.h"

namespace vek::store {
namespace {

using namespace std::string_literals;

struct FieldCase {
    const char* name;
    Record fields;
    std::string json;
    std::string pg;
};

const std::vector<FieldCase> kCases = {
    {"plain", {"R1F1", "42"}, R"(["R1F1","42"])", R"({"R1F1","42"})"},
    {"none", {}, "[]", "{}"},
    {"empty field", {""}, R"([""])", R"({""})"},
    {"comma and quotes", {"a,b", "say \"hi\""}, R"(["a,b","say \"hi\""])", R"({"a,b","say \"hi\""})"},
    {"CR LF TAB", {"a\r\nb\tc"}, R"(["a\u000d\u000ab\u0009c"])", "{\"a\r\nb\tc\"}"},
    {"backslash braces NULL", {"\\", "{x}", "NULL"}, R"(["\\","{x}","NULL"])", R"({"\\","{x}","NULL"})"},
    // 0x80..0xFF are the characters U+0080..U+00FF in UTF-8.
    {"high bytes", {"\x80\xE9\xFF"s}, "[\"\xC2\x80\xC3\xA9\xC3\xBF\"]"s, "{\"\xC2\x80\xC3\xA9\xC3\xBF\"}"s},
    {"DEL and 0x01", {"\x7F\x01"s}, R"(["\u007f\u0001"])", "{\"\x7F\x01\"}"s},
};

TEST(FieldText, EachFormWrittenLiterallyAndReadBackExactly) {
    for (const FieldCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Json_Fields(c.fields), c.json);
        EXPECT_EQ(Pg_Array_Literal(c.fields), c.pg);
        Record back;
        ASSERT_TRUE(Parse_Json_Fields(c.json, &back));
        EXPECT_EQ(back, c.fields);
        ASSERT_TRUE(Parse_Pg_Array(c.pg, &back));
        EXPECT_EQ(back, c.fields);
    }
}

TEST(FieldText, EveryByteValueSurvivesBothForms) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    const Record fields = {all, all.substr(100), "x"};
    Record back;
    ASSERT_TRUE(Parse_Json_Fields(Json_Fields(fields), &back));
    EXPECT_EQ(back, fields);
    ASSERT_TRUE(Parse_Pg_Array(Pg_Array_Literal(fields), &back));
    EXPECT_EQ(back, fields);
    std::string bytes;
    ASSERT_TRUE(Latin1_Bytes(Latin1_Text(all), &bytes));
    EXPECT_EQ(bytes, all);
}

TEST(FieldText, TextThatIsNotOneCharacterPerByteIsRefused) {
    Record r;
    EXPECT_FALSE(Parse_Json_Fields(R"(["\u0100"])", &r)) << "above U+00FF";
    EXPECT_FALSE(Parse_Json_Fields("[\"\xE2\x82\xAC\"]", &r)) << "a euro sign";
    EXPECT_FALSE(Parse_Json_Fields(R"(["a",1])", &r));
    EXPECT_FALSE(Parse_Json_Fields(R"(["a")", &r));
    EXPECT_FALSE(Parse_Pg_Array("{NULL}", &r));
    EXPECT_FALSE(Parse_Pg_Array("a,b", &r));
    // PostgreSQL prints simple elements without quotes.
    ASSERT_TRUE(Parse_Pg_Array("{a,\"b c\",\"\"}", &r));
    EXPECT_EQ(r, (Record{"a", "b c", ""}));
}

TEST(Digest, KnownValuesAndNoTwoListsShareAnInput) {
    EXPECT_EQ(Sha256_Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256_Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256_Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256_Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    const std::vector<std::vector<Record>> lists = {
        {}, {{}}, {{""}}, {{"ab"}}, {{"a", "b"}}, {{"a"}, {"b"}}, {{"a"}, {"b"}, {}},
    };
    for (std::size_t i = 0; i < lists.size(); ++i) {
        for (std::size_t j = i + 1; j < lists.size(); ++j) {
            EXPECT_NE(Records_Digest(lists[i], lists[i].size()), Records_Digest(lists[j], lists[j].size()))
                << i << " vs " << j;
        }
    }
    // Records 0..count only.
    const std::vector<Record> three = {{"a"}, {"b"}, {"c"}};
    EXPECT_EQ(Records_Digest(three, 2), Records_Digest({{"a"}, {"b"}}, 2));
}

}  // namespace
}  // namespace vek::store
