// vek download, vek freetask.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "platform.h"
#include "signals.h"
#include "task_report.h"
#include "output_file.h"
#include "upload_output.h"
#include "upload_support.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// Declared ahead because each Subcommand below stores a pointer to its Define function, while that
// function's runner in turn names the Subcommand.
Runner Define_Download(CLI::App& app);
Runner Define_Freetask(CLI::App& app);

// The promises in this text are kept by Run_Task_Download, BackupSet and Upload_Backups: the 12
// character limit, the fileN.csv names, and the refusal to send while records are held. A change
// to one of those needs a change here.
const Subcommand kDownloadSub = {
    "download", "download a task file into the terminal", "TASKFILE [--force | --backup DIR] [--no-check]",
    "Sends the task file (barcode settings, ambles, forms, variables, constants,\n"
    "procedures, tables) and replaces the terminal's task. The last part of\n"
    "TASKFILE's path (at most 12 characters) is the task's name.\n"
    "\n"
    "A download clears all nine data files of the terminal. When any of them\n"
    "holds records, nothing is sent unless one of these is given:\n"
    "  --backup DIR   first upload every data file that holds records into\n"
    "                 DIR/fileN.csv (CSV as vek upload writes it, with the\n"
    "                 file's name as the first line); DIR is made when\n"
    "                 missing, an existing fileN.csv is never overwritten, and\n"
    "                 the download runs only when every backup is complete (a\n"
    "                 failed one keeps its complete records in fileN.csv.partial)\n"
    "  --force        download all the same: the records are lost\n"
    "A terminal whose status does not show its records is treated alike:\n"
    "only --force sends to it.\n"
    "\n"
    "The task file is checked first (as vek check does); a file with problems\n"
    "is not downloaded unless --no-check is given. A progress bar is drawn on\n"
    "stderr when it is a terminal.\n",
    Define_Download};

const Subcommand kFreetaskSub = {
    "freetask", "download a free task (one form of field lines) into the terminal",
    "FILE [--force | --backup DIR] [--no-check]",
    "FILE holds up to 16 form field lines, optionally ending with a TIMESHOT or\n"
    "TIMELONG line. The terminal receives it as form 0; the part of FILE's name\n"
    "before its first '.' names it.\n"
    "\n"
    "A free task download clears data file 0. When it holds records nothing is\n"
    "sent unless --backup DIR (upload it into DIR/file0.csv first, as for\n"
    "vek download) or --force (the records are lost) is given.\n"
    "\n"
    "The file is checked first (as vek check --free does); a file with problems\n"
    "is not downloaded unless --no-check is given.\n",
    Define_Freetask};

// One instance is filled by CLI11 while it parses, after the Define function has returned, so it
// lives in a shared_ptr that the runner also holds.
struct DownloadOptions {
    std::string path;
    std::string backup;  // folder; empty: none
    bool force = false;
    bool check = true;
};

// The options of both downloads.
std::shared_ptr<DownloadOptions> Add_Download_Options(CLI::App& app, const char* file) {
    // CLI11 keeps references to the members of this object, not copies. The caller must keep the
    // returned pointer until the command has run.
    auto o = std::make_shared<DownloadOptions>();
    app.add_option(file, o->path, "the file sent")->required();
    app.add_flag("--force", o->force, "download although the terminal holds records: they are lost");
    app.add_option("--backup", o->backup, "upload the data files that hold records into DIR first")
        ->type_name("DIR")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string { return v.empty() ? std::string("needs a folder") : ""; }, ""));
    // The flag is negative and the member positive, so a callback clears it instead of CLI11
    // setting it.
    app.add_flag("--no-check", [o](std::int64_t) { o->check = false; }, "send a file that has problems all the same");
    return o;
}

// 2 on a usage error (printed), else 0.
int Check_Download_Options(const Subcommand& sub, const DownloadOptions& o) {
    // A required option can still be given as "", which CLI11 accepts as present.
    if (o.path.empty()) return Usage_Error(sub, "the file name is empty");
    if (o.force && !o.backup.empty()) {
        return Usage_Error(sub, "--force and --backup together: choose whether the records are saved");
    }
    return 0;
}

std::string Records_Text(long n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// "12 records in data file 3 and 4 in data file 7"
std::string Holdings_Text(const std::vector<int>& files, const long counts[kDataFiles]) {
    // Only the first count carries the word "records". With 1, 4 and 2 records in files 0, 3 and 7
    // the text is "1 record in data file 0, 4 in data file 3 and 2 in data file 7". An empty list
    // gives an empty text.
    std::string text;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (k > 0) text += k + 1 == files.size() ? " and " : ", ";
        const long n = counts[files[k]];
        text += (k == 0 ? Records_Text(n) : std::to_string(n)) + " in data file " + std::to_string(files[k]);
    }
    return text;
}

// Read means the counts can be used. Unknown means the terminal answered but its counts cannot be
// relied on, so only --force goes on. Failed means there was no answer, and the reason is already
// printed.
enum class Counts { Read, Unknown, Failed };

// The record counts from the status text, the terminal online. A status too
// short to show all nine files leaves them unknown (all zero).
Counts Read_Counts(long counts[kDataFiles]) {
    char status[256] = {};
    // Dropped first so that a failure below is not explained by the message of an earlier call.
    Clear_Last_Message();
    if (VEK_Get_Data("RX", status) != 1) {
        Fail("status read failed");
        return Counts::Failed;
    }
    const StatusTable table = Parse_Status(status, std::strlen(status));
    // The zeros of an unknown status look just like empty files, so a caller must test the
    // returned value before it believes the counts.
    for (int i = 0; i < kDataFiles; ++i) counts[i] = table.files == kDataFiles ? table.Records(i) : 0;
    return table.files == kDataFiles ? Counts::Read : Counts::Unknown;
}

// The backup files, made empty and exclusive before any upload so that an
// existing file is never written over; the ones not completed are removed
// again unless kept.
class BackupSet {
public:
    // Runs on every way out of the backup block. A reserved file whose upload did not finish is
    // still empty of use and would block the next attempt with the same folder, so it goes; those
    // marked keep stay.
    ~BackupSet() {
        for (const Entry& e : entries_) {
            if (!e.keep) ::unlink(e.path.c_str());
        }
    }
    BackupSet() = default;
    // A copy would unlink the same paths a second time, by its own keep marks.
    BackupSet(const BackupSet&) = delete;
    BackupSet& operator=(const BackupSet&) = delete;

    // Takes the numbers of the data files that hold records and reserves one target for each. On
    // false the reason is printed, and files already made are removed when the set is destroyed.
    bool Reserve(const std::string& folder, const std::vector<int>& files) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::absolute(folder, ec);
        if (ec) return Refuse("cannot resolve " + folder + ": " + ec.message());
        std::filesystem::create_directories(dir, ec);
        // Tested through the error code, since create_directories also returns false when the
        // folder was already there.
        if (ec) return Refuse("cannot make the backup folder " + dir.string() + ": " + ec.message());
        // Every target is looked at before any is made: a refusal leaves
        // the folder as it was.
        for (int i : files) {
            const std::filesystem::path p = dir / ("file" + std::to_string(i) + ".csv");
            // symlink_status does not follow links, so a dangling link counts as existing too. A
            // path whose status cannot be read passes here and is left to the creation below.
            if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
                return Refuse(p.string() + " exists; it is not overwritten (move it away or choose another folder)");
            }
        }
        for (int i : files) {
            const std::string p = (dir / ("file" + std::to_string(i) + ".csv")).string();
            std::string why;
            // The name can have been taken since the first loop, so creation has to report that
            // case as well.
            const NewFile made = Create_New_File(p, &why);
            if (made != NewFile::Made) {
                return Refuse(p + (made == NewFile::Exists ? " exists; it is not overwritten" : ": " + why));
            }
            // Entered only once the file is made by this set, because the destructor unlinks
            // whatever is listed. A file found existing must never get in here.
            entries_.push_back({i, p, false});
        }
        return true;
    }

    struct Entry {
        int file;
        std::string path;
        bool keep;
    };
    // Mutable access, because Upload_Backups sets keep on each entry as its upload completes.
    std::vector<Entry>& Entries() { return entries_; }

private:
    static bool Refuse(const std::string& why) {
        std::fprintf(stderr, "vek: backup: %s; nothing downloaded\n", Shown(why).c_str());
        return false;
    }
    std::vector<Entry> entries_;
};

// Uploads every data file of the set; false (after saying which) at the
// first that fails. A failed backup keeps the complete records it got in
// fileN.csv.partial.
bool Upload_Backups(BackupSet& set, const long counts[kDataFiles]) {
    // The terminal must be offline on entry, and counts must be those the set was reserved from:
    // they are compared with what each upload delivers.
    RecordFormat format = Default_Format(OutputFormat::Csv);
    format.header = true;
    for (BackupSet::Entry& e : set.Entries()) {
        // The library names a data file by its digit, so file 7 becomes "7". This holds for
        // single-digit numbers only.
        const std::string designator(1, static_cast<char>('0' + e.file));
        OutputFile out;
        std::string why;
        if (!out.Open(e.path, &why)) {
            std::fprintf(stderr, "vek: backup: cannot write %s: %s; nothing downloaded\n", Shown(e.path).c_str(),
                         Shown(why).c_str());
            return false;
        }
        UploadTally tally;
        const int status = Upload_Into(out, designator, format, true, "backup of data file " + designator + " to " + e.path,
                                       "backup of data file " + designator, &tally);
        if (status != 0) {
            std::fprintf(stderr, "vek: nothing downloaded; the terminal still holds its records\n");
            return false;
        }
        // Marked before the count is compared, so a backup that turns out short still stays on
        // disk. Backups kept by a run that is then refused also make Reserve refuse the same
        // folder next time, until they are moved.
        e.keep = true;
        // A terminal that sent fewer records than its status showed has not
        // been saved whole.
        if (tally.records != counts[e.file]) {
            std::fprintf(stderr,
                         "vek: backup of data file %s to %s: the terminal sent %ld of the %ld records its status "
                         "showed; nothing downloaded\n",
                         designator.c_str(), Shown(e.path).c_str(), tally.records, counts[e.file]);
            return false;
        }
        std::printf("saved %s of data file %s in %s\n", Records_Text(counts[e.file]).c_str(), designator.c_str(),
                    Shown(e.path).c_str());
    }
    return true;
}

// The bar, and at each block boundary the stop that a Ctrl-C asked for.
void VEK_CALL On_Download_Progress(void* ctx, long done, long total) {
    // ctx is the Progress that Run_Task_Download registers with the handler. Its counts are
    // brought up to date before the stop, as the closing messages are built from them.
    On_Progress(ctx, done, total);
    if (Interrupt_Requested()) VEK_Download_Stop();
}

// What a download clears: all nine data files, or data file 0 for a free task.
struct DownloadKind {
    // The command's name, which also opens its error messages: "vek download: ...".
    const char* sub;
    const char* what;  // "a download", "a free task download"
    bool free_task;
    // Returns 1 on success, like the library calls behind it.
    int (*run)(const char* path);
};

// Works from cheap to irreversible: options and file are checked first without touching the port,
// then the terminal's records are counted, then refused, backed up or given up, and only then is
// the task sent. Each early return before kind.run leaves the terminal's task and records as they
// were.
int Run_Task_Download(const Subcommand& sub, const DownloadKind& kind, const GlobalOptions& options,
                      const DownloadOptions& o) {
    if (const int usage = Check_Download_Options(sub, o); usage != 0) return usage;
    if (!Readable(o.path, kind.sub)) return 1;
    const std::string name = std::filesystem::path(o.path).filename().string();
    // The length is that of the last path component with its extension: STOCKTAK.TSK has 12 and
    // passes, INVENTORY.TSK has 13 and is refused.
    if (name.size() > 12) {
        std::fprintf(stderr, "vek %s: the file name %s has %zu characters; the terminal takes at most 12\n", kind.sub,
                     Shown(name).c_str(), name.size());
        return 1;
    }
    // With --no-check the left side is false and the file is not examined at all.
    if (o.check && !Print_Problems(o.path, kind.free_task, stderr)) {
        std::fprintf(stderr, "vek %s: %s has problems (above); nothing sent (--no-check sends it all the same)\n",
                     kind.sub, Shown(o.path).c_str());
        return 1;
    }
    // Resolved once, before anything is sent.
    std::error_code ec;
    const std::string path = std::filesystem::absolute(o.path, ec).string();
    if (ec) {
        std::fprintf(stderr, "vek %s: cannot resolve %s: %s\n", kind.sub, Shown(o.path).c_str(), ec.message().c_str());
        return 1;
    }

    PortSession session(options);
    if (!session.Ok() || !session.Online()) return 1;
    long counts[kDataFiles] = {};
    const Counts known = Read_Counts(counts);
    if (known == Counts::Failed) return 1;
    // --backup cannot be in play once this branch goes on, since it was refused together with
    // --force. The counts are all zero then, so holding stays empty and the closing message claims
    // no cleared records.
    if (known == Counts::Unknown) {
        // Records that cannot be counted cannot be saved either.
        if (!o.force) {
            std::fprintf(stderr,
                         "vek %s: the terminal's status is too short to show the records of its data files; "
                         "nothing sent (--force downloads all the same)\n",
                         kind.sub);
            return 1;
        }
        std::fprintf(stderr, "vek %s: the terminal's status does not show its records; going on (--force)\n",
                     kind.sub);
    }
    std::vector<int> holding;
    // A free task clears data file 0 alone, so records in the other files neither block it nor get
    // backed up.
    for (int i = 0; i < (kind.free_task ? 1 : kDataFiles); ++i) {
        if (counts[i] != 0) holding.push_back(i);
    }
    // "it" fits only a single record in all; two files with one record each need "them".
    const char* them = holding.size() == 1 && counts[holding[0]] == 1 ? "it" : "them";
    if (!holding.empty() && !o.force && o.backup.empty()) {
        std::fprintf(stderr,
                     "vek %s: the terminal holds %s; %s clears %s: use --backup DIR to save %s first, or --force\n",
                     kind.sub, Holdings_Text(holding, counts).c_str(), kind.what, them, them);
        return 1;
    }
    if (!holding.empty() && !o.backup.empty()) {
        // Lives to the end of this block, so reserved files are cleaned up before the download
        // starts or on any return in between.
        BackupSet backups;
        if (!backups.Reserve(o.backup, holding)) return 1;
        session.Offline();  // each upload goes online and offline itself
        if (!Upload_Backups(backups, counts)) return 1;
        // The terminal stays online from this look to the download, so
        // nothing can be collected in between that was not saved.
        if (!session.Online()) return 1;
        long now[kDataFiles] = {};
        if (Read_Counts(now) != Counts::Read) {
            std::fprintf(stderr, "vek %s: the records cannot be counted again after the backup; nothing downloaded\n",
                         kind.sub);
            return 1;
        }
        // Looks at every file the download clears, not just those backed up. A file that was empty
        // before and now holds 1 record stops the download too, as does a count that went down.
        for (int i = 0; i < (kind.free_task ? 1 : kDataFiles); ++i) {
            if (now[i] != counts[i]) {
                std::fprintf(stderr,
                             "vek %s: data file %d holds %ld records now, %ld when it was saved; nothing "
                             "downloaded\n",
                             kind.sub, i, now[i], counts[i]);
                return 1;
            }
        }
    }

    Progress progress("blocks");
    int ok = 0;
    bool stopped = false;
    {
        // Ctrl-C stops the download at the next block boundary (the
        // progress handler runs at each); a second one quits at once.
        InterruptScope scope("\nvek: stopping at the next block (Ctrl-C again to quit at once)\n");
        // Caught here, a Ctrl-C costs nothing: no block has gone out, so it is enough to take the
        // terminal offline.
        if (Interrupt_Requested()) {
            std::fprintf(stderr, "vek %s: interrupted before anything was sent; the terminal is as it was\n",
                         kind.sub);
            session.Offline();
            return kInterruptedStatus;
        }
        // The library is handed the address of a local object, so the handler is taken away again
        // right after the run; left in place it would point at a dead Progress.
        VEK_Set_Progress_Handler(&On_Download_Progress, &progress);
        Clear_Last_Message();
        ok = kind.run(path.c_str());
        VEK_Set_Progress_Handler(nullptr, nullptr);
        // Copied while the scope is still active, because the result is needed after it has ended.
        stopped = Interrupt_Requested();
    }
    progress.End();
    if (stopped) {
        session.Stay_Online();  // the download has sent ESC itself
        // A request and a success can meet: if Ctrl-C arrives during the last block the task is
        // whole, and the exit status is 0 as for an undisturbed run.
        if (ok == 1) {
            std::printf("downloaded %s: %ld blocks (Ctrl-C came with the last one)\n", Shown(o.path).c_str(),
                        progress.total);
            return 0;
        }
        const std::string cleared = kind.free_task ? "data file 0 is cleared" : "its nine data files are cleared";
        const std::string again = std::string("vek ") + kind.sub + " " + Shown(o.path);
        // With no block reported, whether the clearing had begun is unknown, hence "may be".
        // After, say, 3 of 40 blocks the data files are gone and the task is incomplete, so the
        // message gives the command to run again.
        if (progress.done == 0) {
            std::fprintf(stderr, "vek %s: stopped by Ctrl-C before the first block; ESC sent; %s%s\n", kind.sub,
                         kind.free_task ? "data file 0 may be cleared" : "the data files may be cleared",
                         "; the task is as it was");
        } else {
            std::fprintf(stderr,
                         "vek %s: stopped by Ctrl-C after %ld of %ld blocks; ESC sent; %s and the terminal holds a "
                         "partial %s: run %s again for a whole one\n",
                         kind.sub, progress.done, progress.total, cleared.c_str(),
                         kind.free_task ? "free task" : "task", again.c_str());
        }
        return kInterruptedStatus;
    }
    if (ok != 1) {
        // Also when the download stopped before its own offline byte.
        session.Offline();
        return Fail(std::string(kind.sub) + " of " + o.path);
    }
    session.Stay_Online();  // the download has taken the terminal offline
    std::string cleared;
    // Names the records that are gone from the terminal, whether they were saved or given up: ";
    // cleared 12 records in data file 3".
    if (!holding.empty()) cleared = "; cleared " + Holdings_Text(holding, counts);
    std::printf("downloaded %s: %ld blocks%s\n", Shown(o.path).c_str(), progress.total, cleared.c_str());
    return 0;
}

// These give the library calls the plain function type that DownloadKind::run takes.
int Download_Task(const char* path) { return VEK_Download_File(path); }
int Download_Free_Task(const char* path) { return VEK_Download_Freetask(path); }

Runner Define_Download(CLI::App& app) {
    // Static because the runner uses it long after this function has returned.
    static const DownloadKind kKind = {"download", "a download", false, &Download_Task};
    const auto o = Add_Download_Options(app, "TASKFILE");
    // Capturing o by value shares ownership, which keeps alive the object that CLI11 writes the
    // parsed options into.
    return [o](const GlobalOptions& options) { return Run_Task_Download(kDownloadSub, kKind, options, *o); };
}

Runner Define_Freetask(CLI::App& app) {
    static const DownloadKind kKind = {"freetask", "a free task download", true, &Download_Free_Task};
    const auto o = Add_Download_Options(app, "FILE");
    return [o](const GlobalOptions& options) { return Run_Task_Download(kFreetaskSub, kKind, options, *o); };
}

// Constructing these at program start registers the commands. They stand after the Subcommands
// they use, since objects in one file are initialized in the order of their definitions.
const RegisterSubcommand kDownload(kDownloadSub);
const RegisterSubcommand kFreetask(kFreetaskSub);

}  // namespace
}  // namespace vek::cli
