// vek upload, vek delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "cli.h"
#include "upload_support.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

int Run_Upload(const GlobalOptions& options, const Args& args);
int Run_Delete(const GlobalOptions& options, const Args& args);

const Subcommand kUploadSub = {
    "upload", "upload a data file of the terminal into a delimited text file",
    "FILE OUTPUT [--sep C] [--eol crlf|cr|lf|none] [--header|--no-header]",
    "FILE is the data file number, 0 to 8. OUTPUT is written from its start and\n"
    "cut to what the upload wrote; it is never appended to.\n"
    "\n"
    "Without a format option the upload format comes from UPLOAD.SET in the\n"
    "current folder (when it is missing or faulty: ',' CR and a header line).\n"
    "With any format option that file is not read; options not given take\n"
    "those defaults:\n"
    "  --sep C        field separator: ',' ';' ' ' (or space), '' (or none)\n"
    "  --eol E        record end: crlf, cr, lf, none\n"
    "  --header       write the file's name as a first line (default)\n"
    "  --no-header    leave it out\n"
    "\n"
    "A progress bar is drawn on stderr when it is a terminal. An upload that\n"
    "stops early keeps the complete fields before the fault and exits 1.\n",
    Run_Upload};

const Subcommand kDeleteSub = {
    "delete", "delete every record of a data file in the terminal", "FILE --yes",
    "FILE is the data file number, 0 to 8. Without --yes nothing is sent.\n", Run_Delete};


bool Is_Designator(const std::string& s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '8'; }

int Run_Upload(const GlobalOptions& options, const Args& args) {
    const Subcommand& sub = kUploadSub;
    Args positional;
    FormatWords words;
    bool header_given = false;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
            continue;
        }
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--") {
            options_done = true;
        } else if (a == "--sep") {
            if (!value(&v)) return Usage_Error(sub, "--sep needs a value");
            if (!Separator_Word(v, &words.separator)) {
                return Usage_Error(sub, "--sep '" + v + "': UPLOAD.SET can only hold ',', ';', a space or none");
            }
            words.any = true;
        } else if (a == "--eol") {
            if (!value(&v)) return Usage_Error(sub, "--eol needs a value");
            if (!Line_End_Word(v, &words.line_end)) return Usage_Error(sub, "--eol '" + v + "': crlf, cr, lf or none");
            words.any = true;
        } else if (a == "--header" || a == "--no-header") {
            const std::string word = a == "--header" ? "Yes" : "No";
            if (header_given && word != words.header) return Usage_Error(sub, "--header and --no-header together");
            words.header = word;
            header_given = true;
            words.any = true;
        } else {
            return Usage_Error(sub, "unknown option '" + a + "'");
        }
    }
    if (positional.size() != 2) return Usage_Error(sub, "needs FILE and OUTPUT");
    const std::string& file = positional[0];
    if (!Is_Designator(file)) return Usage_Error(sub, "FILE is a data file number, 0 to 8");
    if (positional[1].empty()) return Usage_Error(sub, "OUTPUT is empty");

    // Resolved now: the upload may run in another folder.
    std::error_code ec;
    const std::string output = std::filesystem::absolute(positional[1], ec).string();
    if (ec) return Usage_Error(sub, "cannot resolve OUTPUT: " + ec.message());

    PortSession session(options);
    if (!session.Ok()) return 1;

    WorkFolder work;
    if (words.any) {
        std::string error;
        if (!work.Enter(words, &error)) {
            std::fprintf(stderr, "vek upload: %s\n", error.c_str());
            return 1;
        }
    }
    Progress progress("records");
    VEK_Set_Progress_Handler(&On_Progress, &progress);
    Clear_Last_Message();
    const int ok = VEK_Upload_File(file.c_str(), output.c_str());
    VEK_Set_Progress_Handler(nullptr, nullptr);
    work.Leave();
    progress.End();

    const std::string what = "upload of data file " + file + " to " + output;
    if (ok != 1) return Upload_Failed(what);
    struct stat st {};
    const long long bytes = ::stat(output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    std::printf("uploaded data file %s: %ld records, %lld bytes written to %s\n", file.c_str(), progress.total, bytes,
                output.c_str());
    return 0;
}

int Run_Delete(const GlobalOptions& options, const Args& args) {
    const Subcommand& sub = kDeleteSub;
    Args positional;
    bool yes = false;
    for (const std::string& a : args) {
        if (a == "--yes") yes = true;
        else if (a.size() >= 2 && a[0] == '-') return Usage_Error(sub, "unknown option '" + a + "'");
        else positional.push_back(a);
    }
    if (positional.size() != 1) return Usage_Error(sub, "needs FILE");
    const std::string& file = positional[0];
    if (!Is_Designator(file)) return Usage_Error(sub, "FILE is a data file number, 0 to 8");
    if (!yes) return Usage_Error(sub, "deleting the records of data file " + file + " cannot be undone; add --yes");

    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    Clear_Last_Message();
    if (VEK_Upload_Deletedata(file.c_str()) != 1) return Fail("delete of data file " + file);
    session.Offline();
    std::printf("data file %s emptied\n", file.c_str());
    return 0;
}

const RegisterSubcommand kUpload(kUploadSub);
const RegisterSubcommand kDelete(kDeleteSub);

}  // namespace
}  // namespace vek::cli
