// vek upload, vek delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "cli.h"
#include "upload_support.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

Runner Define_Upload(CLI::App& app);
Runner Define_Delete(CLI::App& app);

const Subcommand kUploadSub = {
    "upload", "upload a data file of the terminal into a delimited text file",
    "FILE OUTPUT [--sep C] [--eol crlf|cr|lf|none] [--header|--no-header]",
    "FILE is the data file number, 0 to 8. OUTPUT is written from its start and\n"
    "cut to what the upload wrote; it is never appended to.\n"
    "\n"
    "Without a format option the upload format comes from UPLOAD.SET in the\n"
    "current folder (when it is missing or faulty: ',' CR and a header line).\n"
    "With any format option that file is not read; options not given take\n"
    "those defaults.\n"
    "\n"
    "A progress bar is drawn on stderr when it is a terminal. An upload that\n"
    "stops early keeps the complete fields before the fault and exits 1.\n",
    Define_Upload};

const Subcommand kDeleteSub = {
    "delete", "delete every record of a data file in the terminal", "FILE --yes",
    "FILE is the data file number, 0 to 8. Without --yes nothing is sent.\n", Define_Delete};

bool Is_Designator(const std::string& s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '8'; }

struct UploadArgs {
    std::string file;
    std::string output;
    FormatArgs format;
};

int Run_Upload(const GlobalOptions& options, const UploadArgs& args) {
    const Subcommand& sub = kUploadSub;
    FormatWords words;
    std::string error;
    if (!Format_Words(args.format, &words, &error)) return Usage_Error(sub, error);
    const std::string& file = args.file;
    if (!Is_Designator(file)) return Usage_Error(sub, "FILE is a data file number, 0 to 8");
    if (args.output.empty()) return Usage_Error(sub, "OUTPUT is empty");

    // Resolved now: the upload may run in another folder.
    std::error_code ec;
    const std::string output = std::filesystem::absolute(args.output, ec).string();
    if (ec) return Usage_Error(sub, "cannot resolve OUTPUT: " + ec.message());

    PortSession session(options);
    if (!session.Ok()) return 1;

    WorkFolder work;
    if (words.any) {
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

Runner Define_Upload(CLI::App& app) {
    auto args = std::make_shared<UploadArgs>();
    app.add_option("FILE", args->file, "the data file number, 0 to 8")->required();
    app.add_option("OUTPUT", args->output, "the file written")->required();
    Add_Format_Options(app, args->format);
    return [args](const GlobalOptions& options) { return Run_Upload(options, *args); };
}

int Run_Delete(const GlobalOptions& options, const std::string& file, bool yes) {
    const Subcommand& sub = kDeleteSub;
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

Runner Define_Delete(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    app.add_option("FILE", *file, "the data file number, 0 to 8")->required();
    app.add_flag("--yes", *yes, "delete the records (nothing is sent without it)");
    return [file, yes](const GlobalOptions& options) { return Run_Delete(options, *file, *yes); };
}

const RegisterSubcommand kUpload(kUploadSub);
const RegisterSubcommand kDelete(kDeleteSub);

}  // namespace
}  // namespace vek::cli
