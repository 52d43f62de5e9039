// The tool's output formats, record by record, byte for byte.
#include "record_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vek::cli {
namespace {

// Turns records into bytes and compares them exactly with what CSV, TSV, JSON lines and the
// settings-file form are expected to hold. Record starts from an empty string, hands the views'
// array and count to Append_Record and returns what was appended, so an expectation can state one
// whole record. Tests that need several records in one output call Append_Record themselves on a
// shared string. Record number 0 is the leading field, which gives output only with the header
// flag set; data records start at 1.
std::string Record(const RecordFormat& f, long record, std::vector<std::string_view> fields) {
    std::string out;
    Append_Record(f, record, fields.data(), static_cast<int>(fields.size()), &out);
    return out;
}

struct Case {
    std::vector<std::string_view> fields;
    std::string csv;
    std::string tsv;
    std::string jsonl;
};

TEST(RecordWriters, QuotingAndEscapingTable) {
    using namespace std::literals;
    // In the JSON column the raw strings hold each escape as its literal characters, and the "\n"
    // joined after them is the real line end. The last row needs the sv and s suffixes: they take
    // the literal's full length, where a plain literal would be cut at its \0.
    const std::vector<Case> cases = {
        {{"a", "b"}, "a,b\n", "a\tb\n", R"({"record": 1, "fields": ["a", "b"]})" "\n"},
        {{"x,y", "z"}, "\"x,y\",z\n", "x,y\tz\n", R"({"record": 1, "fields": ["x,y", "z"]})" "\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n", "say \"hi\"\n", R"({"record": 1, "fields": ["say \"hi\""]})" "\n"},
        {{"one\ntwo", "cr\r"}, "\"one\ntwo\",\"cr\r\"\n", "one\\ntwo\tcr\\r\n",
         R"({"record": 1, "fields": ["one\ntwo", "cr\r"]})" "\n"},
        {{"tab\there", "back\\slash"}, "tab\there,back\\slash\n", "tab\\there\tback\\\\slash\n",
         R"({"record": 1, "fields": ["tab\there", "back\\slash"]})" "\n"},
        {{"", ""}, ",\n", "\t\n", R"({"record": 1, "fields": ["", ""]})" "\n"},
        // One empty field: never a blank line in CSV.
        {{""}, "\"\"\n", "\n", R"({"record": 1, "fields": [""]})" "\n"},
        {{}, "\n", "\n", R"({"record": 1, "fields": []})" "\n"},
        // Bytes of no character set: as they came in CSV and TSV, Latin-1
        // escapes (and nothing but ASCII) in JSON.
        {{"\xE9t\xE9", "\x01\x7F\xFF"}, "\xE9t\xE9,\x01\x7F\xFF\n", "\xE9t\xE9\t\x01\x7F\xFF\n",
         R"({"record": 1, "fields": ["\u00e9t\u00e9", "\u0001\u007f\u00ff"]})" "\n"},
        {{"/"sv, "\x00z"sv}, "/,\0z\n"s, "/\t\0z\n"s, R"({"record": 1, "fields": ["/", "\u0000z"]})" "\n"},
    };
    for (const Case& c : cases) {
        const std::string label = c.csv;
        EXPECT_EQ(Record(Default_Format(OutputFormat::Csv), 1, c.fields), c.csv) << label;
        EXPECT_EQ(Record(Default_Format(OutputFormat::Tsv), 1, c.fields), c.tsv) << label;
        EXPECT_EQ(Record(Default_Format(OutputFormat::Jsonl), 1, c.fields), c.jsonl) << label;
    }
}

TEST(RecordWriters, CsvRefinementsQuoteTheirOwnSeparator) {
    const RecordFormat f{.format = OutputFormat::Csv, .separator = ";", .line_end = "\r\n"};
    // With ; as separator a comma is plain data, so a,b stays bare and only c;d is quoted.
    EXPECT_EQ(Record(f, 1, {"a,b", "c;d", "e"}), "a,b;\"c;d\";e\r\n");
}

TEST(RecordWriters, LeadingFieldOnlyWithTheHeader) {
    for (OutputFormat format : {OutputFormat::Csv, OutputFormat::Tsv, OutputFormat::Jsonl, OutputFormat::Upload_Set}) {
        RecordFormat f = Default_Format(format);
        // Without the header flag nothing at all comes out, not even an empty line.
        EXPECT_EQ(Record(f, 0, {"ORDERS"}), "");
        f.header = true;
        EXPECT_NE(Record(f, 0, {"ORDERS"}), "");
    }
    RecordFormat f = Default_Format(OutputFormat::Jsonl);
    f.header = true;
    EXPECT_EQ(Record(f, 0, {"ORD\"1"}), R"({"record": 0, "fields": ["ORD\"1"]})" "\n");
    // Assigning a fresh format drops the header flag set above, so it has to be set again.
    f = Default_Format(OutputFormat::Csv);
    f.header = true;
    EXPECT_EQ(Record(f, 0, {"A,B"}), "\"A,B\"\n");
}

// The settings-file form writes what the library writes: no quoting, the
// separator only between fields, the line end after the last.
TEST(RecordWriters, SettingsFileFormIsTheLibrarysBytes) {
    RecordFormat f{.format = OutputFormat::Upload_Set, .separator = ",", .line_end = "\r\n", .header = true};
    std::string out;
    const std::vector<std::vector<std::string_view>> records = {{"H"}, {"a", "b", "c"}, {"d", "e", "f"}};
    // The index doubles as the record number, which makes "H" record 0, the leading field.
    for (std::size_t r = 0; r < records.size(); ++r) {
        Append_Record(f, static_cast<long>(r), records[r].data(), static_cast<int>(records[r].size()), &out);
    }
    EXPECT_EQ(out, "H\r\na,b,c\r\nd,e,f\r\n");

    // With both strings empty the records run together: H, abc and def become Habcdef. The output
    // is cleared too, because Append_Record adds to what is there.
    f.separator.clear();
    f.line_end.clear();
    out.clear();
    for (std::size_t r = 0; r < records.size(); ++r) {
        Append_Record(f, static_cast<long>(r), records[r].data(), static_cast<int>(records[r].size()), &out);
    }
    EXPECT_EQ(out, "Habcdef");

    f = {.format = OutputFormat::Upload_Set, .separator = ";", .line_end = "\n", .header = true};
    EXPECT_EQ(Record(f, 1, {"x;y", "\"q\""}), "x;y;\"q\"\n");  // as received, never quoted
    EXPECT_EQ(Record(f, 1, {}), "");                          // a record without fields writes nothing
}

TEST(RecordWriters, FormatNames) {
    // Starts as a value "tsv" does not stand for, so the check below proves that the parse stored
    // its result.
    OutputFormat f = OutputFormat::Upload_Set;
    EXPECT_TRUE(Parse_Format_Name("tsv", &f));
    EXPECT_EQ(f, OutputFormat::Tsv);
    // Names match in lower case only, and "json" is not accepted for jsonl.
    EXPECT_FALSE(Parse_Format_Name("CSV", &f));
    EXPECT_FALSE(Parse_Format_Name("json", &f));
    EXPECT_STREQ(Format_Extension(OutputFormat::Jsonl), "jsonl");
}

}  // namespace
}  // namespace vek::cli
