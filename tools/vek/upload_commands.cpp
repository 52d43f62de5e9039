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
#include "vek/vek.h"

namespace vek::cli {
namespace {

int Run_Upload(const Global_Options& options, const Args& args);
int Run_Delete(const Global_Options& options, const Args& args);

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

// The upload format as the words of UPLOAD.SET. Options not given keep the
// library's defaults (',' CR, header line).
struct Format_Words {
    bool any = false;  // a format option was given
    std::string separator = "','";
    std::string line_end = "CR";
    std::string header = "Yes";
};

// Only what UPLOAD.SET can express; anything else would silently become the
// default separator.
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

// ---- private working folder for the tool's own UPLOAD.SET ----

// Kept in fixed areas so that a signal handler can remove them.
char g_work_dir[4096];
char g_work_file[4096];

void Remove_Work_Folder() {
    if (g_work_file[0] != '\0') ::unlink(g_work_file);
    if (g_work_dir[0] != '\0') ::rmdir(g_work_dir);
    g_work_file[0] = '\0';
    g_work_dir[0] = '\0';
}

extern "C" void On_Interrupt(int sig) {
    // unlink, rmdir, signal and raise are async-signal-safe.
    if (g_work_file[0] != '\0') ::unlink(g_work_file);
    if (g_work_dir[0] != '\0') ::rmdir(g_work_dir);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A folder only this user can enter (mkdtemp: mode 0700), holding the
// tool's UPLOAD.SET; the user's own file is never touched. The process
// works in it for the length of the upload.
class Work_Folder {
public:
    Work_Folder() = default;
    Work_Folder(const Work_Folder&) = delete;
    Work_Folder& operator=(const Work_Folder&) = delete;
    ~Work_Folder() { Leave(); }

    bool Enter(const Format_Words& words, std::string* error) {
        std::error_code ec;
        std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        const std::string pattern = (tmp / "vek-upload-XXXXXX").string();
        if (pattern.size() + 16 >= sizeof g_work_dir) return Failed(error, "temporary folder name too long");
        std::memcpy(g_work_dir, pattern.c_str(), pattern.size() + 1);
        if (::mkdtemp(g_work_dir) == nullptr) {
            g_work_dir[0] = '\0';
            return Failed(error, std::string("cannot make a temporary folder: ") + std::strerror(errno));
        }
        const std::string settings = std::string(g_work_dir) + "/UPLOAD.SET";  // fits: checked above
        std::memcpy(g_work_file, settings.c_str(), settings.size() + 1);
        std::signal(SIGINT, On_Interrupt);
        std::signal(SIGTERM, On_Interrupt);
        std::signal(SIGHUP, On_Interrupt);

        const int fd = ::open(g_work_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Failed(error, std::string("cannot write UPLOAD.SET: ") + std::strerror(errno));
        const std::string text = words.separator + "\n" + words.line_end + "\n" + words.header + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (::close(fd) != 0 || !written) return Failed(error, "cannot write UPLOAD.SET");

        previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (previous_ < 0) return Failed(error, std::string("cannot keep the current folder: ") + std::strerror(errno));
        if (::chdir(g_work_dir) != 0) return Failed(error, std::string("cannot enter the temporary folder: ") + std::strerror(errno));
        return true;
    }

    // Back to the previous folder; the temporary folder is removed.
    void Leave() {
        if (previous_ >= 0) {
            if (::fchdir(previous_) != 0) std::fprintf(stderr, "vek: cannot return to the current folder\n");
            ::close(previous_);
            previous_ = -1;
        }
        Remove_Work_Folder();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
    }

private:
    bool Failed(std::string* error, const std::string& why) {
        *error = why;
        Leave();
        return false;
    }
    int previous_ = -1;
};

// ---- progress ----

struct Progress {
    bool bar = false;
    long done = 0;
    long total = 0;
    int shown = -1;  // permille last drawn
};

void VEK_CALL On_Progress(void* ctx, long done, long total) {
    auto* p = static_cast<Progress*>(ctx);
    p->done = done;
    p->total = total;
    if (!p->bar || total <= 0) return;
    const int permille = static_cast<int>(done * 1000 / total);
    if (permille == p->shown) return;  // a redraw per record would swamp a slow terminal
    p->shown = permille;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    const int filled = permille * kWidth / 1000;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r[%s] %ld/%ld records", bar, done, total);
    std::fflush(stderr);
}

// After a failed upload the last error names the failing step. The settings
// read records -10 and shows its message although the upload goes on
// without it, so that code (or none) means the failing step recorded none:
// the terminal refused a command.
int Upload_Failed(const std::string& what) {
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

int Run_Upload(const Global_Options& options, const Args& args) {
    const Subcommand& sub = kUploadSub;
    Args positional;
    Format_Words words;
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

    Port_Session session(options);
    if (!session.Ok()) return 1;

    Work_Folder work;
    if (words.any) {
        std::string error;
        if (!work.Enter(words, &error)) {
            std::fprintf(stderr, "vek upload: %s\n", error.c_str());
            return 1;
        }
    }
    Progress progress;
    progress.bar = ::isatty(STDERR_FILENO) == 1;
    VEK_Set_Progress_Handler(&On_Progress, &progress);
    Clear_Last_Message();
    const int ok = VEK_Upload_File(file.c_str(), output.c_str());
    VEK_Set_Progress_Handler(nullptr, nullptr);
    work.Leave();
    if (progress.shown >= 0) std::fputc('\n', stderr);

    const std::string what = "upload of data file " + file + " to " + output;
    if (ok != 1) return Upload_Failed(what);
    struct stat st {};
    const long long bytes = ::stat(output.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    std::printf("uploaded data file %s: %ld records, %lld bytes written to %s\n", file.c_str(), progress.total, bytes,
                output.c_str());
    return 0;
}

int Run_Delete(const Global_Options& options, const Args& args) {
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

    Port_Session session(options);
    if (!session.Ok() || !session.Online()) return 1;
    Clear_Last_Message();
    if (VEK_Upload_Deletedata(file.c_str()) != 1) return Fail("delete of data file " + file);
    session.Offline();
    std::printf("data file %s emptied\n", file.c_str());
    return 0;
}

const Register_Subcommand kUpload(kUploadSub);
const Register_Subcommand kDelete(kDeleteSub);

}  // namespace
}  // namespace vek::cli
