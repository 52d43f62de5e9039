// One data file of the terminal uploaded into an output file in one of the
// tool's formats, on the library's record-by-record upload: each record is
// written as it arrives, a write error or Ctrl-C stops the upload at once
// (the terminal is left idle), and only a complete upload replaces the
// target.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"

#include "output_file.h"
#include "record_writers.h"

namespace vek::cli {

// The format options of the commands that upload, as given.
struct FormatOptions {
    std::string format;      // "csv", "tsv", "jsonl"; empty: csv
    std::string upload_set;  // a settings file; empty: none
    std::optional<std::string> separator;
    std::optional<std::string> line_end;
    std::optional<bool> header;
};

// The record format the options choose; false with a usage message in
// *error when they do not fit together or a settings file cannot be used.
bool Resolve_Format(const FormatOptions& options, RecordFormat* format, std::string* error);

// --format, --sep, --eol, --header, --no-header, --upload-set.
void Add_Format_Options(CLI::App& app, FormatOptions& options);
// The options again, as a command line takes them.
std::vector<std::string> Format_Command_Line(const FormatOptions& options);
// The help lines on the formats, shared by the commands that upload.
extern const char kFormatHelp[];

struct UploadTally {
    long records = 0;  // complete records written
    long total = -1;   // records the terminal announced; -1 before it did
    std::uint64_t bytes = 0;
};

// Uploads data file `designator` into `out` (opened by the caller before
// the terminal is asked). A complete upload is committed; otherwise the
// partial output is kept as OUTPUT.partial (or removed when !keep_partial)
// and the reason printed, prefixed by `what`. The exit status: 0, 1, or
// kInterruptedStatus after Ctrl-C.
int Upload_Into(OutputFile& out, const std::string& designator, const RecordFormat& format, bool keep_partial,
                const std::string& what, const std::string& progress_label, UploadTally* tally);

// The name of an output in messages ("standard output" for "-").
std::string Output_Name(const std::string& output);

}  // namespace vek::cli
