// POSIX forms of the tool's platform pieces: the private upload folder
// (upload_support.h) and a new file made exclusively (platform.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "../platform.h"
#include "../upload_support.h"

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

NewFile Create_New_File(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        *why = std::strerror(err);
        return err == EEXIST ? NewFile::Exists : NewFile::Failed;
    }
    ::close(fd);
    return NewFile::Made;
}

}  // namespace vek::cli
