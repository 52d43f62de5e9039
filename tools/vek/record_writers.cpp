/*
 * Turns one record's fields into bytes at the end of a caller's string, as CSV, TSV, JSON Lines or
 * the upload library's own layout. Append_Record picks the path by format: CSV and TSV go through
 * a shared joiner that quotes or escapes each field, JSON Lines through the string escaper, and
 * the upload form through the library. Nothing is kept between calls, and output is only appended,
 * so clearing the string is up to the caller.
 */
#include "record_writers.h"

#include "upload_format.h"

namespace vek::cli {
namespace {

bool Needs_Quotes(std::string_view field, char separator) {
    for (const char c : field) {
        if (c == separator || c == '"' || c == '\r' || c == '\n') return true;
    }
    return false;
}

// Inner quotes are doubled: a"b is written as "a""b". A field without separator, quote or line
// break goes out unchanged.
void Append_Csv_Field(std::string_view field, char separator, std::string* out) {
    if (!Needs_Quotes(field, separator)) {
        out->append(field);
        return;
    }
    out->push_back('"');
    for (const char c : field) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

// Escaping leaves no raw tab or line break in a field. The backslash is doubled too, so a literal
// \t in the data stays distinct from an escaped tab.
void Append_Tsv_Field(std::string_view field, std::string* out) {
    for (const char c : field) {
        switch (c) {
        case '\\': out->append("\\\\"); break;
        case '\t': out->append("\\t"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        default: out->push_back(c);
        }
    }
}


void Append_Joined(const RecordFormat& f, const std::string_view* fields, int count, std::string* out) {
    // Just the first character of the separator counts; an empty one falls back to a tab, for CSV
    // as well.
    const char separator = f.format == OutputFormat::Tsv || f.separator.empty() ? '\t' : f.separator[0];
    for (int i = 0; i < count; ++i) {
        if (i > 0) out->push_back(separator);
        if (f.format == OutputFormat::Csv) Append_Csv_Field(fields[i], separator, out);
        else Append_Tsv_Field(fields[i], out);
    }
}

}  // namespace

void Append_Json_String(std::string_view field, std::string* out) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (const char ch : field) {
        // Unsigned, since a negative char would fail the range tests below and index kHex out of
        // bounds.
        const auto b = static_cast<unsigned char>(ch);
        if (b == '"' || b == '\\') {
            out->push_back('\\');
            out->push_back(ch);
        } else if (b == '\n') {
            out->append("\\n");
        } else if (b == '\r') {
            out->append("\\r");
        } else if (b == '\t') {
            out->append("\\t");
        } else if (b < 0x20 || b >= 0x7F) {
            // The byte as the Latin-1 character of the same value.
            out->append("\\u00");
            out->push_back(kHex[b >> 4]);
            out->push_back(kHex[b & 0x0F]);
        } else {
            out->push_back(ch);
        }
    }
    out->push_back('"');
}

RecordFormat Default_Format(OutputFormat format) {
    RecordFormat f;
    f.format = format;
    if (format == OutputFormat::Tsv) f.separator = "\t";
    if (format == OutputFormat::Jsonl) f.separator.clear();
    return f;
}

// Record 0 is the header, dropped when f.header is off.
void Append_Record(const RecordFormat& f, long record, const std::string_view* fields, int count, std::string* out) {
    if (record == 0 && !f.header) return;
    switch (f.format) {
    case OutputFormat::Jsonl:
        out->append("{\"record\": ");
        out->append(std::to_string(record));
        out->append(", \"fields\": [");
        for (int i = 0; i < count; ++i) {
            if (i > 0) out->append(", ");
            Append_Json_String(fields[i], out);
        }
        out->append("]}\n");
        return;
    case OutputFormat::Csv:
        if (count == 1 && fields[0].empty()) {
            out->append("\"\"");  // a blank line would read as no field at all
            break;
        }
        Append_Joined(f, fields, count, out);
        break;
    case OutputFormat::Tsv:
        Append_Joined(f, fields, count, out);
        break;
    case OutputFormat::Upload_Set: {
        // The library's own pieces, so that the bytes are its bytes.
        vek::UploadFormat words;
        // copy cuts at the given length and writes no terminator, so the last byte stays as
        // UploadFormat set it.
        f.separator.copy(words.separator, sizeof words.separator - 1);
        f.line_end.copy(words.line_end, sizeof words.line_end - 1);
        words.header = f.header;
        if (record == 0) {
            vek::Append_Header(*out, words, count > 0 ? fields[0] : std::string_view());
        } else {
            for (int i = 0; i < count; ++i) vek::Append_Field(*out, words, fields[i], i + 1 == count);
        }
        // Returns before the line end below, which only CSV and TSV reach.
        return;
    }
    }
    out->append(f.line_end);
}

// Names match in lower case only; on false *format is left untouched. Upload_Set has no name here.
bool Parse_Format_Name(const std::string& name, OutputFormat* format) {
    if (name == "csv") *format = OutputFormat::Csv;
    else if (name == "tsv") *format = OutputFormat::Tsv;
    else if (name == "jsonl") *format = OutputFormat::Jsonl;
    else return false;
    return true;
}

const char* Format_Extension(OutputFormat format) {
    switch (format) {
    case OutputFormat::Csv: return "csv";
    case OutputFormat::Tsv: return "tsv";
    case OutputFormat::Jsonl: return "jsonl";
    case OutputFormat::Upload_Set: break;
    }
    return "txt";
}

}  // namespace vek::cli
