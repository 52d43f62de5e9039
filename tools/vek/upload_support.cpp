#include "upload_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "cli.h"

namespace vek::cli {
namespace {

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

}  // namespace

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

bool WorkFolder::Enter(const FormatWords& words, std::string* error) {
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

void WorkFolder::Leave() {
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

bool WorkFolder::Failed(std::string* error, const std::string& why) {
    *error = why;
    Leave();
    return false;
}

Progress::Progress(const char* unit_name) : unit(unit_name), bar(::isatty(STDERR_FILENO) == 1) {}

void Progress::End() {
    if (shown >= 0) std::fputc('\n', stderr);
    shown = -1;
}

void VEK_CALL On_Progress(void* ctx, long done, long total) {
    auto* p = static_cast<Progress*>(ctx);
    p->done = done;
    p->total = total;
    if (!p->bar || total <= 0) return;
    const long clamped = done < 0 ? 0 : done > total ? total : done;
    const int permille = static_cast<int>(clamped * 1000 / total);
    if (permille == p->shown) return;  // a redraw per record would swamp a slow terminal
    p->shown = permille;
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    const int filled = permille * kWidth / 1000;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    std::fprintf(stderr, "\r%s%s[%s] %ld/%ld %s", p->label.c_str(), p->label.empty() ? "" : " ", bar, done, total,
                 p->unit);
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

}  // namespace vek::cli
