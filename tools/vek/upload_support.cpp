#include "upload_support.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "progress_text.h"

namespace vek::cli {

bool Separator_Word(const std::string& v, std::string* word) {
    if (v == ",") *word = "','";
    else if (v == ";") *word = "';'";
    else if (v == " " || v == "space") *word = "Space";
    else if (v.empty() || v == "none") *word = "None";
    else return false;
    return true;
}

bool Line_End_Word(const std::string& v, std::string* word) {
    if (v == "crlf") *word = "CRLF";
    else if (v == "cr") *word = "CR";
    else if (v == "lf") *word = "LF";
    else if (v == "none") *word = "None";
    else return false;
    return true;
}

void Add_Format_Options(CLI::App& app, FormatArgs& args) {
    app.add_option("--sep", args.sep, "field separator: ',' ';' ' ' (or space), '' (or none)")
        ->type_name("C")
        ->each([&args](const std::string&) { args.sep_given = true; });
    app.add_option("--eol", args.eol, "record end: crlf, cr, lf, none")
        ->type_name("E")
        ->each([&args](const std::string&) { args.eol_given = true; });
    CLI::Option* header = app.add_flag("--header", args.header, "write the file's name as a first line (default)");
    app.add_flag("--no-header", args.no_header, "leave it out")->excludes(header);
}

bool Format_Words(const FormatArgs& args, FormatWords* words, std::string* error) {
    if (args.sep_given) {
        if (!Separator_Word(args.sep, &words->separator)) {
            *error = "--sep '" + args.sep + "': UPLOAD.SET can only hold ',', ';', a space or none";
            return false;
        }
        words->any = true;
    }
    if (args.eol_given) {
        if (!Line_End_Word(args.eol, &words->line_end)) {
            *error = "--eol '" + args.eol + "': crlf, cr, lf or none";
            return false;
        }
        words->any = true;
    }
    if (args.header || args.no_header) {
        words->header = args.header ? "Yes" : "No";
        words->any = true;
    }
    return true;
}

std::vector<std::string> Format_Command_Line(const FormatArgs& args) {
    std::vector<std::string> out;
    if (args.sep_given) out.insert(out.end(), {"--sep", args.sep});
    if (args.eol_given) out.insert(out.end(), {"--eol", args.eol});
    if (args.header) out.push_back("--header");
    if (args.no_header) out.push_back("--no-header");
    return out;
}

Progress::Progress(const char* unit_name) : unit(unit_name), bar(::isatty(STDERR_FILENO) == 1 && !Tracing()) {}

void Progress::End() {
    if (drawn) std::fputc('\n', stderr);
    drawn = false;
}

void VEK_CALL On_Progress(void* ctx, long done, long total) {
    auto* p = static_cast<Progress*>(ctx);
    p->done = done;
    p->total = total;
    if (!p->bar || total <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!p->started) {
        p->start = now;
        p->started = true;
    }
    // A redraw per record would swamp a slow terminal; the last one always shows.
    constexpr auto kRedraw = std::chrono::milliseconds(100);
    if (p->drawn && done < total && now - p->drawn_at < kRedraw) return;
    const double seconds = std::chrono::duration<double>(now - p->start).count();
    const std::string line = Progress_Text(p->label, done, total, p->unit, seconds);
    const std::size_t blank = p->width > line.size() ? p->width - line.size() : 0;
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(blank), "");
    std::fflush(stderr);
    p->drawn = true;
    p->drawn_at = now;
    p->width = line.size();
}

// After a failed upload the last error names the failing step. The settings
// read records -10 and shows its message although the upload goes on
// without it, so that code (or none) means the failing step recorded none:
// the terminal refused a command.
int Upload_Failed(const std::string& what) {
    if (Report_Hang_Up(what)) return 1;
    const int code = VEK_Get_Last_Error();
    std::string why = Last_Message();
    if (why.empty() || why == VEK_Error_Message(VEK_ERR_UPLOAD_SET)) {
        why = code != 0 ? VEK_Error_Message(code) : "";
    }
    if (code == 0 || code == VEK_ERR_UPLOAD_SET) {
        std::fprintf(stderr, "vek: %s: refused by the terminal\n", what.c_str());
    } else {
        std::fprintf(stderr, "vek: %s: %s (error %d)\n", what.c_str(), why.c_str(), code);
    }
    return 1;
}

}  // namespace vek::cli
