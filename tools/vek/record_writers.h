// How the tool turns the records of an upload into the bytes of its output
// file: CSV, TSV, JSON Lines, or the delimited form the library itself
// writes from a settings file.
//
//   csv    fields joined by the separator (',' unless --sep), records ended
//          by the line end (LF unless --eol). A field holding the
//          separator, a double quote, CR or LF is put in double quotes with
//          its quotes doubled; a record of one empty field is written as ""
//          so that it cannot be read as a blank line.
//   tsv    fields joined by TAB, records ended by LF (or --eol). A field
//          cannot hold a TAB or a line end in this form, so a backslash, TAB,
//          LF and CR are written as \\ \t \n \r (as database text dumps do):
//          reversible, nothing silently changed.
//   jsonl  one JSON object a line: {"record": 1, "fields": ["a", "b"]}.
//          The terminal's bytes have no character set; each byte is one
//          character U+0000 to U+00FF (Latin-1), and everything other than
//          printable ASCII is escaped, so the file is plain ASCII and
//          field.encode("latin-1") gives back the exact bytes.
//   set    the separator, line end and header choice of a settings file:
//          no quoting at all, byte for byte the library's own output.
//
// The leading field (the data file's name) is record 0: written first, as a
// record of its own format, only when the header is asked for.
#pragma once
#include <string>
#include <string_view>

namespace vek::cli {

enum class OutputFormat { Csv, Tsv, Jsonl, Upload_Set };

struct RecordFormat {
    OutputFormat format = OutputFormat::Csv;
    std::string separator = ",";  // csv: one character; set: zero or one
    std::string line_end = "\n";
    bool header = false;
};

// The format's defaults.
RecordFormat Default_Format(OutputFormat format);

// Appends record `record` (0: the leading field) with its `count` fields to
// *out; the leading field adds nothing without the header.
void Append_Record(const RecordFormat& format, long record, const std::string_view* fields, int count,
                   std::string* out);

// Appends field as a JSON string in the jsonl rule (each byte the Latin-1
// character of its value; ", \\, LF, CR, TAB as \" \\ \n \r \t, any other
// byte outside printable ASCII as \u00XX).
void Append_Json_String(std::string_view field, std::string* out);

// The format names of --format ("csv", "tsv", "jsonl"); false for others.
bool Parse_Format_Name(const std::string& name, OutputFormat* format);
// The usual name ending of a file in this format ("csv", "tsv", "jsonl",
// "txt").
const char* Format_Extension(OutputFormat format);

}  // namespace vek::cli
