// vek upload, vek delete.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "into_store.h"
#include "platform.h"
#include "upload_output.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// Declared ahead because of a circle: the tables below hold pointers to these two functions, while
// the Run functions that the defined runners call refer back to the tables for their usage errors.
Runner Define_Upload(CLI::App& app);
Runner Define_Delete(CLI::App& app);

// Joined at run time because kFormatHelp is an array defined in another source file and cannot be
// pasted between literals. It is constant data, so it can be read during static initialisation,
// whichever file is initialised first.
std::string Upload_Help() {
    return std::string(
               "FILE is the data file number, 0 to 8. OUTPUT is a file name, or - for\n"
               "standard output (progress and messages stay on stderr).\n"
               "\n"
               "--into TARGET stores the records in a database instead of OUTPUT:\n"
               "sqlite:PATH (or a PATH ending in .db or .sqlite), made with the schema\n"
               "on first use, or postgresql://... (libpq's connection string; passwords\n"
               "from PGPASSWORD, ~/.pgpass or a service, never shown). The records and\n"
               "their collection row are committed together or not at all.\n"
               "--delete-after (with --into) then empties the data file, only while it\n"
               "still holds exactly the records committed; a run killed between the\n"
               "commit and the delete leaves the delete due, and the next run deletes\n"
               "instead of storing those records again.\n"
               "\n"
               "The records are written under a temporary name beside OUTPUT, which is\n"
               "replaced only once the upload is complete: an existing OUTPUT is never\n"
               "lost, and a file that looks complete is complete. A device or pipe named\n"
               "as OUTPUT is written in place. A link is followed to the file it names\n"
               "(made when the link dangles into a folder that exists) and kept; a loop\n"
               "of links is refused. A temporary left by a killed vek is removed by the\n"
               "next upload to the same OUTPUT.\n"
               "\n") +
           kFormatHelp +
           "\n"
           "An upload that stops early (a fault, Ctrl-C, a write error such as a full\n"
           "disk, which stops it at once) leaves OUTPUT as it was and keeps the\n"
           "complete records received in OUTPUT.partial (\"kept N complete records of\n"
           "M in OUTPUT.partial\"), unless --no-partial. Exit status 1, or 130 after\n"
           "Ctrl-C; the terminal is left idle either way. A second Ctrl-C quits at\n"
           "once. A progress bar is drawn on stderr when it is a terminal.\n";
}
// Owns the text whose c_str() kUploadSub stores. Objects within one source file are initialised in
// order of definition, so this line has to stay above the table, and the string must not change
// afterwards or the stored pointer could dangle.
const std::string kUploadHelp = Upload_Help();

const Subcommand kUploadSub = {
    "upload", "upload a data file of the terminal into a CSV, TSV or JSON Lines file",
    "FILE OUTPUT|- [--format csv|tsv|jsonl] [--sep C] [--eol lf|crlf|cr] [--header|--no-header] "
    "[--upload-set FILE] [--no-partial]\n       vek [options] upload FILE --into TARGET [--delete-after]",
    kUploadHelp.c_str(), Define_Upload};

const Subcommand kDeleteSub = {
    "delete", "delete every record of a data file in the terminal", "FILE --yes",
    "FILE is the data file number, 0 to 8. Without --yes nothing is sent.\n", Define_Delete};

// Exactly one character from '0' to '8': "8" passes, while "9", "08" and an empty text do not.
// Code further on takes file[0] as the whole number and relies on this check.
bool Is_Designator(const std::string& s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '8'; }

// What the parser filled in for one upload command. An empty string in `output` or `into` means
// that it was not given, and Run_Upload chooses between file and database on that.
struct UploadArgs {
    std::string file;
    std::string output;
    FormatOptions format;
    bool no_partial = false;
    std::string into;
    bool delete_after = false;
};

// Called from Run_Upload once the designator has been checked. The steps go from cheap to costly:
// option conflicts, then the database, then the port, then the due deletes, and the transfer last.
int Run_Upload_Into(const GlobalOptions& options, const UploadArgs& args) {
    const Subcommand& sub = kUploadSub;
    if (!args.output.empty()) return Usage_Error(sub, "either OUTPUT or --into, not both");
    // The optionals are tested for being set, not for their value, so --no-header (set to false)
    // is refused here just like --header.
    if (!args.format.format.empty() || args.format.separator || args.format.line_end || args.format.header ||
        !args.format.upload_set.empty() || args.no_partial) {
        return Usage_Error(sub, "--into stores fields, not a file format: no --format, --sep, --eol, --header, "
                                "--upload-set or --no-partial with it");
    }
    // Before the terminal is asked: a target that cannot be used costs no
    // transfer and leaves the terminal untouched.
    auto target = Open_Target("upload", args.into);
    if (!target) return 1;
    PortSession session(options);
    if (!session.Ok()) return 1;
    const store::Terminal terminal{options.port, options.id};
    std::map<int, store::DueDelete> due;
    std::string error;
    // Read before the transfer, because a delete still due from an earlier run decides which of
    // the terminal's records count as new. If the lookup fails, the run stops rather than risk
    // storing records twice.
    if (!target->Due_Deletes(terminal, &due, &error)) {
        std::fprintf(stderr, "vek upload: %s\n", error.c_str());
        return 1;
    }
    // The digit as a number, "7" giving 7, to match the integer keys of the map.
    const int file = args.file[0] - '0';
    const auto it = due.find(file);
    IntoOptions into;
    into.delete_after = args.delete_after;
    into.collector = Collector_Name();
    IntoTally tally;
    const std::string what = "upload of data file " + args.file + " into " + target->Name();
    // A data file without an entry in the map passes nullopt, meaning that no earlier delete is
    // outstanding for it.
    const int status = Upload_Into_Store(session, *target, terminal, args.file,
                                         it == due.end() ? std::nullopt : std::optional(it->second), into, what, &tally);
    if (status != 0) return status;
    // One output line built in up to three pieces; the newline comes only with the last, so
    // nothing else should print to stdout in between.
    std::printf("uploaded data file %s: %ld records, %ld stored in %s", args.file.c_str(), tally.records, tally.stored,
                target->Name().c_str());
    if (tally.already > 0) std::printf(" (%ld stored before)", tally.already);
    std::printf("%s\n", tally.deleted ? "; data file emptied" : "");
    return 0;
}

// Entry point for both forms of the command. The designator is checked before the branch to the
// database form, which depends on it, and --delete-after without --into is refused only after that
// branch. OUTPUT cannot be marked as required in the parser because --into replaces it, so its
// absence is caught here.
int Run_Upload(const GlobalOptions& options, const UploadArgs& args) {
    const Subcommand& sub = kUploadSub;
    const std::string& file = args.file;
    if (!Is_Designator(file)) return Usage_Error(sub, "FILE is a data file number, 0 to 8");
    if (!args.into.empty()) return Run_Upload_Into(options, args);
    if (args.delete_after) return Usage_Error(sub, "--delete-after needs --into (a file upload never deletes)");
    const std::string& output = args.output;
    if (output.empty()) return Usage_Error(sub, "needs OUTPUT (or --into TARGET)");
    // The records would go nowhere while the run looked a success.
    if (output == "-" && Standard_Output_Was_Closed()) {
        return Usage_Error(sub, "standard output is closed: name an OUTPUT file");
    }
    RecordFormat format;
    std::string error;
    if (!Resolve_Format(args.format, &format, &error)) return Usage_Error(sub, error);

    // Before the terminal is asked: an output that cannot be written costs
    // no transfer.
    OutputFile out;
    if (!out.Open(output, &error)) {
        std::fprintf(stderr, "vek upload: cannot write %s: %s\n", Shown(output).c_str(), Shown(error).c_str());
        return 1;
    }
    PortSession session(options);
    if (!session.Ok()) return 1;
    UploadTally tally;
    const std::string what = "upload of data file " + file + " to " + Output_Name(output);
    // Upload_Into prints its own failure line and deals with the partial output, so a nonzero
    // status is passed on without another message.
    const int status = Upload_Into(out, file, format, !args.no_partial, what, "", &tally);
    if (status != 0) return status;
    // With "-" the records themselves went to standard output, so the summary goes to stderr to
    // stay out of the data.
    std::fprintf(output == "-" ? stderr : stdout, "uploaded data file %s: %ld records, %llu bytes written to %s\n",
                 file.c_str(), tally.records, static_cast<unsigned long long>(tally.bytes),
                 Shown(Output_Name(output)).c_str());
    return 0;
}

// The options are bound to members of *args, and parsing writes to them after this function has
// returned. The runner's copy of the shared pointer keeps the struct alive, so the runner must
// exist until parsing is over.
Runner Define_Upload(CLI::App& app) {
    auto args = std::make_shared<UploadArgs>();
    app.add_option("FILE", args->file, "the data file number, 0 to 8")->required();
    app.add_option("OUTPUT", args->output, "the file written, - for standard output");
    Add_Format_Options(app, args->format);
    app.add_option("--into", args->into, "store the records in a database: sqlite:PATH or postgresql://...")
        ->type_name("TARGET")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return v.empty() ? std::string("needs a database target") : ""; }, ""));
    app.add_flag("--delete-after", args->delete_after, "with --into: empty the data file once its records are committed");
    app.add_flag("--no-partial", args->no_partial, "remove the records of an upload that did not complete");
    return [args](const GlobalOptions& options) { return Run_Upload(options, *args); };
}

// Both refusals come before the port session is opened, so a wrong number or a missing --yes never
// reaches the terminal.
int Run_Delete(const GlobalOptions& options, const std::string& file, bool yes) {
    const Subcommand& sub = kDeleteSub;
    if (!Is_Designator(file)) return Usage_Error(sub, "FILE is a data file number, 0 to 8");
    if (!yes) return Usage_Error(sub, "deleting the records of data file " + file + " cannot be undone; add --yes");

    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    Clear_Last_Message();
    // The library call reports success as 1; every other value is treated as a failure. It takes
    // the designator as text, not as a number.
    if (VEK_Link_Upload_Deletedata(Link(), file.c_str()) != 1) return Fail("delete of data file " + file);
    session.Offline();
    std::printf("data file %s emptied\n", file.c_str());
    return 0;
}

// Shared values are captured for the same lifetime reason as in Define_Upload. `yes` starts as
// false, so leaving the flag out leads to the refusal in Run_Delete.
Runner Define_Delete(CLI::App& app) {
    auto file = std::make_shared<std::string>();
    auto yes = std::make_shared<bool>(false);
    app.add_option("FILE", *file, "the data file number, 0 to 8")->required();
    app.add_flag("--yes", *yes, "delete the records (nothing is sent without it)");
    return [file, yes](const GlobalOptions& options) { return Run_Delete(options, *file, *yes); };
}

// These stay below the two tables: their constructors receive the tables, and initialisation in
// order of definition means that kUploadSub already has its help pointer by then.
const RegisterSubcommand kUpload(kUploadSub);
const RegisterSubcommand kDelete(kDeleteSub);

}  // namespace
}  // namespace vek::cli
