/*
 * Turns the format options into a RecordFormat and runs one upload from the terminal into an
 * output that is already open. Add_Format_Options records which options were given, and
 * Resolve_Format then checks that they fit together and fills in the format. Upload_Into hands
 * On_Record to the library with a Sink as its context, and each record is formatted and written
 * while the transfer runs. The callback can only ask to go on or stop, so the cause of a write
 * failure travels back in the Sink. Once the library returns, Upload_Into commits the output, or
 * keeps or drops the partial one, and picks the exit status.
 */
#include "upload_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "platform.h"
#include "signals.h"
#include "upload_format.h"
#include "upload_support.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// State shared between Upload_Into and the callback for one upload. The pointers are borrowed from
// Upload_Into, which outlives the transfer. `line` and `fields` are kept here so their memory is
// reused from record to record; the views in `fields` point into the library's buffers and are
// rebuilt on each call.
struct Sink {
    const RecordFormat* format;
    OutputFile* out;
    Progress* progress;
    UploadTally tally;
    std::string line;
    std::vector<std::string_view> fields;
    bool write_failed = false;
    std::string why;
};

// Returns 1 to go on and 0 to end the upload. Record 0 is the leading field with the data file's
// name; data records count from 1.
int VEK_CALL On_Record(void* ctx, long record, long total, const VEK_Field* fields, int count) {
    auto* s = static_cast<Sink*>(ctx);
    s->tally.total = total;
    s->fields.clear();
    // A negative length is taken as an empty field; cast straight to size_t it would become an
    // enormous size.
    for (int i = 0; i < count; ++i) {
        s->fields.emplace_back(reinterpret_cast<const char*>(fields[i].bytes),
                               static_cast<std::size_t>(fields[i].length < 0 ? 0 : fields[i].length));
    }
    s->line.clear();
    Append_Record(*s->format, record, s->fields.data(), count, &s->line);
    // The format may produce no text for a record, and then nothing is written. On a failed write
    // the function returns before the tally is updated, so if record 3 fails, the tally still says
    // 2.
    if (!s->line.empty() && !s->out->Write(s->line, &s->why)) {
        s->write_failed = true;
        return 0;
    }
    // The tally takes the record's number instead of adding one, and record 0 is left out so that
    // a header never counts as a record.
    if (record > 0) {
        s->tally.records = record;
        On_Progress(s->progress, record, total);
    }
    // The record that came with the Ctrl-C is kept; the upload ends here.
    return Interrupt_Requested() ? 0 : 1;
}

// With 3 records of an announced 10 this gives "3 complete records of 10"; with 1 record and a
// total of -1 it gives "1 complete record".
std::string Records_Of(const UploadTally& t) {
    std::string text = std::to_string(t.records) + " complete record" + (t.records == 1 ? "" : "s");
    if (t.total >= 0) text += " of " + std::to_string(t.total);
    return text;
}

// --sep for CSV: one character that a CSV reader can take as the separator.
bool Csv_Separator(const std::string& v, std::string* out) {
    std::string c = v;
    if (v == "space") c = " ";
    else if (v == "tab") c = "\t";
    // The size is counted in bytes, so an empty text and a character that takes several bytes in
    // UTF-8 are both refused. The quote, CR and LF already have a meaning in CSV and could not be
    // told apart from a separator.
    if (c.size() != 1 || c[0] == '"' || c[0] == '\r' || c[0] == '\n') return false;
    *out = c;
    return true;
}

bool Line_End(const std::string& v, std::string* out) {
    if (v == "lf") *out = "\n";
    else if (v == "crlf") *out = "\r\n";
    else if (v == "cr") *out = "\r";
    else return false;
    return true;
}

// Which word of a settings text selects nothing, for the message.
std::string Settings_Fault(const vek::SettingsWords& words) {
    if (words.Count() == 0) return "it holds no words";
    // Indexed by the position Unmatched() returns, so the order must stay separator, line end,
    // header.
    static const char* const kWhat[] = {"separator", "line end", "header choice"};
    const int i = words.Unmatched();
    if (i < 0) return "it cannot be used";
    // A text that runs out of words repeats its last one.
    const int w = i < words.Count() ? i : words.Count() - 1;
    // With two words and the third choice unmatched, i is 2 and w becomes 1, so the second word is
    // the one named as not being a header choice.
    return "'" + words.Word(w) + (words.Word_Cut(w) ? "..." : "") + "' is not a " + kWhat[i];
}

// A settings file read with the library's own rules, a piece at a time up
// to its third word (never whole: it may be large); one that does not
// choose all three is refused rather than half replaced by defaults. Only a
// regular file is read: a FIFO, a device or a folder is refused unopened.
bool Read_Upload_Set(const std::string& path, RecordFormat* format, std::string* error) {
    std::string why;
    std::FILE* in = Open_Regular_File(path, &why);
    if (in == nullptr) {
        *error = "--upload-set " + path + ": " + why;
        return false;
    }
    vek::SettingsWords words;
    char chunk[4096];
    bool more = true;
    // Ends when Feed wants no more, at the end of the file or on a read error; ferror below tells
    // the last two apart.
    while (more) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, in);
        if (got == 0) break;
        more = words.Feed(chunk, got);
    }
    const bool failed = std::ferror(in) != 0;
    // Saved before fclose, which may overwrite errno.
    const int err = errno;
    std::fclose(in);
    if (failed) {
        *error = "--upload-set " + path + ": cannot read it: " + std::strerror(err);
        return false;
    }
    vek::UploadFormat chosen;
    // *format is touched only after this succeeds, so a refused settings file leaves the caller's
    // format as it was.
    if (words.Finish(&chosen) != 1) {
        *error = "--upload-set " + path + ": " + Settings_Fault(words) +
                 "; it needs a separator (None ',' ';' Space), a line end (None CRLF CR LF) and a header "
                 "choice (Yes No)";
        return false;
    }
    format->format = OutputFormat::Upload_Set;
    format->separator = chosen.separator;
    format->line_end = chosen.line_end;
    format->header = chosen.header;
    return true;
}

}  // namespace

const char kFormatHelp[] =
    "formats:\n"
    "  csv    (default) ',' between fields (--sep), LF after each record (--eol);\n"
    "         a field holding the separator, '\"', CR or LF is put in double\n"
    "         quotes with its quotes doubled (RFC 4180)\n"
    "  tsv    TAB between fields, LF after each record (--eol); a backslash,\n"
    "         TAB, LF or CR in a field is written as \\\\, \\t, \\n or \\r\n"
    "  jsonl  one JSON object a line: {\"record\": 1, \"fields\": [\"a\", \"b\"]};\n"
    "         each byte is the character U+0000 to U+00FF of the same value\n"
    "         (Latin-1); '\"' and '\\' are written as \\\" and \\\\, LF, CR and TAB\n"
    "         as \\n, \\r and \\t, any other byte outside printable ASCII as \\u00XX\n"
    "  --upload-set FILE: the three words of a terminal settings file\n"
    "         (UPLOAD.SET), no quoting: exactly what the library writes with\n"
    "         FILE as its UPLOAD.SET. A faulty FILE is refused (exit status 2)\n"
    "--header writes the data file's name (the leading field) first; in jsonl\n"
    "it is record 0.\n";

// The callbacks capture `o` by reference, so it must outlive parsing. They set the optionals only
// when an option is really given, which lets Resolve_Format tell "not given" from a value equal to
// the default.
void Add_Format_Options(CLI::App& app, FormatOptions& o) {
    app.add_option("--format", o.format, "csv (default), tsv or jsonl")->type_name("F");
    app.add_option_function<std::string>(
           "--sep", [&o](const std::string& v) { o.separator = v; },
           "csv: the field separator, one character (or space, tab)")
        ->type_name("C");
    app.add_option_function<std::string>(
           "--eol", [&o](const std::string& v) { o.line_end = v; }, "csv, tsv: the record end: lf (default), crlf, cr")
        ->type_name("E");
    CLI::Option* header =
        app.add_flag_callback("--header", [&o] { o.header = true; }, "write the data file's name first");
    app.add_flag_callback("--no-header", [&o] { o.header = false; }, "leave it out (default)")->excludes(header);
    app.add_option("--upload-set", o.upload_set, "the format of a terminal settings file (UPLOAD.SET)")
        ->type_name("FILE");
}

// Writes out only what was given and leaves defaults to be resolved again. A format of csv with
// header set to false gives --format, csv, --no-header. Each element is one whole argument, so
// values carry no shell quoting.
std::vector<std::string> Format_Command_Line(const FormatOptions& o) {
    std::vector<std::string> out;
    if (!o.format.empty()) out.insert(out.end(), {"--format", o.format});
    if (o.separator) out.insert(out.end(), {"--sep", *o.separator});
    if (o.line_end) out.insert(out.end(), {"--eol", *o.line_end});
    if (o.header) out.push_back(*o.header ? "--header" : "--no-header");
    if (!o.upload_set.empty()) out.insert(out.end(), {"--upload-set", o.upload_set});
    return out;
}

// Options that do not apply to the chosen format are refused, not ignored. After a false return
// *format may be partly filled in and should not be used.
bool Resolve_Format(const FormatOptions& o, RecordFormat* format, std::string* error) {
    if (!o.upload_set.empty()) {
        if (!o.format.empty() || o.separator || o.line_end || o.header) {
            *error = "--upload-set takes the whole format from its file: not with --format, --sep, --eol or --header";
            return false;
        }
        return Read_Upload_Set(o.upload_set, format, error);
    }
    OutputFormat kind = OutputFormat::Csv;
    if (!o.format.empty() && !Parse_Format_Name(o.format, &kind)) {
        *error = "--format '" + o.format + "': csv, tsv or jsonl";
        return false;
    }
    *format = Default_Format(kind);
    // Checked after the defaults are in place, because the option replaces the default separator;
    // the same goes for the line end and header below.
    if (o.separator) {
        if (kind != OutputFormat::Csv) {
            *error = std::string("--sep is for csv; ") + Format_Extension(kind) + " has its own";
            return false;
        }
        if (!Csv_Separator(*o.separator, &format->separator)) {
            *error = "--sep '" + *o.separator + "': one character other than '\"', CR and LF (or space, tab)";
            return false;
        }
    }
    if (o.line_end) {
        if (kind == OutputFormat::Jsonl) {
            *error = "--eol is for csv and tsv; jsonl ends every line with LF";
            return false;
        }
        if (!Line_End(*o.line_end, &format->line_end)) {
            *error = "--eol '" + *o.line_end + "': lf, crlf or cr";
            return false;
        }
    }
    if (o.header) format->header = *o.header;
    return true;
}

std::string Output_Name(const std::string& output) { return output == "-" ? "standard output" : output; }

// Needs an open `out` and a live link to the terminal. It returns 0 only after a successful
// commit; every other path prints one line with the reason and what became of the records.
int Upload_Into(OutputFile& out, const std::string& designator, const RecordFormat& format, bool keep_partial,
                const std::string& what, const std::string& progress_label, UploadTally* tally) {
    Progress progress("records");
    progress.label = progress_label;
    // Records shown on the terminal would have the bar drawn into them.
    if (out.Target() == "-" && Standard_Output_Is_Terminal()) progress.bar = false;
    // Filled by position, so these values must follow the order of Sink's members.
    Sink sink{&format, &out, &progress, {}, {}, {}, false, {}};
    int ok = 0;
    bool interrupted = false;
    Clear_Last_Message();
    {
        InterruptScope scope;
        // Blocks until the transfer ends, with On_Record called along the way, which is why a Sink
        // on the stack is enough. The interrupt state is read before the scope closes.
        ok = VEK_Link_Upload_Records(Link(), designator.c_str(), &On_Record, &sink);
        interrupted = Interrupt_Requested();
    }
    progress.End();
    *tally = sink.tally;
    tally->bytes = out.Bytes_Written();

    std::string why;
    std::string reason;
    // All three are needed: a Ctrl-C that arrives with the last record can leave ok at 1, and that
    // upload is still treated as interrupted and not committed.
    if (ok == 1 && !sink.write_failed && !interrupted) {
        // A failed commit falls through to the handling below, so the records can still be kept as
        // a partial file.
        if (out.Commit(&why)) return 0;
        reason = "cannot put " + out.Target() + " in place: " + why;
    } else if (sink.write_failed) {
        reason = "cannot write " + Output_Name(out.Target()) + ": " + sink.why + "; upload stopped";
    } else if (interrupted) {
        reason = "interrupted";
    } else {
        reason = Upload_Failure_Reason();
    }
    // One line, so that a caller collecting the last line gets it all.
    std::string kept;
    // Output written in place cannot be withdrawn or renamed, so the message only says how many
    // records went there.
    if (out.In_Place()) {
        kept = Records_Of(*tally) + " went to " + Output_Name(out.Target());
    } else if (keep_partial && tally->records == 0) {
        // An empty .partial would only look like something was saved.
        out.Discard();
        kept = "no complete record; " + out.Target() + " untouched";
    } else if (keep_partial && tally->total >= 0) {
        std::string path;
        // When the .partial name cannot be given, `path` is still reported as the place where the
        // records are, followed by the reason.
        const bool named = out.Keep_Partial(&path, &why);
        kept = "kept " + Records_Of(*tally) + " in " + path;
        if (!named) kept += " (cannot name it " + out.Target() + ".partial: " + why + ")";
    } else {
        out.Discard();
        // The total is still -1 if the callback never ran, so there is no count to report.
        kept = tally->total < 0 ? "no records received"
                                : Records_Of(*tally) + " received, not kept";
        kept += "; " + out.Target() + " untouched";
    }
    Error_Line("vek: " + Shown(what) + ": " + Shown(reason) + "; " + Shown(kept));
    // Ctrl-C decides the status even when the printed reason is a write failure, which is tested
    // first above.
    return interrupted ? kInterruptedStatus : 1;
}

}  // namespace vek::cli
