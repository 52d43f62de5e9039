// POSIX form of the tool's output file (output_file.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../output_file.h"
#include "../signals.h"

namespace vek::cli {
namespace {

// Writes an output under a temporary name and moves it onto the target at the end, or writes
// straight to standard output, a device or a pipe. Open chooses between the two and sets the
// handle, its ownership and the mode that the later calls rely on. Write appends, and Commit,
// Keep_Partial or Discard then settles what becomes of the temporary. A non-empty temporary_ means
// that this is still open, and the destructor then discards it.
std::string Reason(int err) { return std::strerror(err); }

unsigned New_File_Mode() {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

std::string Folder_Of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/out" needs the special case, as substr would give an empty folder; "a/out" gives "a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Name_Of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rename is only durable once the folder itself is written.
void Sync_Folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

OutputFile::~OutputFile() {
    if (!temporary_.empty()) Discard();
    Close_Handle();
}

void OutputFile::Close_Handle() {
    // Standard output is not owned and stays open. The -1 set afterwards makes a second call do
    // nothing.
    if (handle_ >= 0 && owns_handle_) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

bool OutputFile::Open(const std::string& target, std::string* why) {
    target_ = target;
    written_ = 0;
    if (target == "-") {
        handle_ = STDOUT_FILENO;
        in_place_ = true;
        owns_handle_ = false;
        return true;
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Through a link the file it names is replaced, the link kept.
        char resolved[PATH_MAX];
        if (::realpath(target.c_str(), resolved) != nullptr) target_ = resolved;
    }
    mode_ = New_File_Mode();
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = "is a folder";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: nothing could be renamed onto it.
            const int fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                *why = Reason(errno);
                return false;
            }
            handle_ = fd;
            in_place_ = true;
            owns_handle_ = true;
            return true;
        }
        // A replaced file passes on its permissions without the set-ID bits: 04755 becomes 0755.
        mode_ = st.st_mode & 07777u & ~static_cast<unsigned>(S_ISUID | S_ISGID);
    }
    // The same folder means the same file system, which rename needs. mkostemp overwrites the six
    // X in this buffer, so name then holds the real name.
    std::string name = Folder_Of(target_) + "/." + Name_Of(target_) + ".vek-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600, O_EXCL
    if (fd < 0) {
        *why = Reason(errno);
        return false;
    }
    temporary_ = name;
    slot_ = Remember_Temporary(temporary_.c_str());
    handle_ = fd;
    in_place_ = false;
    owns_handle_ = true;
    return true;
}

bool OutputFile::Write(std::string_view bytes, std::string* why) {
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands for it; retrying it could loop
            // forever.
            const int err = n < 0 ? errno : EIO;
            // Whole records only: cut what this write left of its record.
            if (!in_place_ && done > 0 && ::ftruncate(fd, static_cast<off_t>(written_)) == 0) {
                (void)::lseek(fd, static_cast<off_t>(written_), SEEK_SET);
            } else if (in_place_) {
                // Bytes sent to a device or pipe cannot be taken back, so they are counted: 100
                // before and 30 of 50 now make 130. A temporary is cut back to 100 instead, and
                // the offset moved there, as ftruncate leaves it alone.
                written_ += done;
            }
            *why = Reason(err);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Raised only after the whole of bytes went out, so it marks where a later failed Write has to
    // cut.
    written_ += done;
    return true;
}

bool OutputFile::Commit(std::string* why) {
    if (in_place_) {
        const int fd = static_cast<int>(handle_);
        const bool closed = !owns_handle_ || ::close(fd) == 0;
        const int err = errno;
        handle_ = -1;
        if (!closed) {
            *why = Reason(err);
            return false;
        }
        return true;
    }
    const int fd = static_cast<int>(handle_);
    // Written through before it takes the name: after a crash the target
    // is the old file or the whole new one, never a short one.
    if (::fchmod(fd, static_cast<mode_t>(mode_)) != 0 || ::fsync(fd) != 0) {
        *why = Reason(errno);
        return false;
    }
    // Cleared before the result of close is known, so that Close_Handle cannot close the same
    // number again after a failure.
    handle_ = -1;
    if (::close(fd) != 0) {
        *why = Reason(errno);
        return false;
    }
    // On failure temporary_ is still set, so Keep_Partial or Discard can follow.
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *why = Reason(errno);
        return false;
    }
    Release_Temporary();
    Sync_Folder(Folder_Of(target_));
    return true;
}

bool OutputFile::Keep_Partial(std::string* path, std::string* why) {
    if (temporary_.empty()) {
        *path = target_;
        return false;
    }
    // The mode is set through the descriptor, so before it is closed; a Commit that failed in
    // close has left none.
    if (handle_ >= 0) (void)::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode_));
    Close_Handle();
    const std::string partial = target_ + ".partial";
    const bool renamed = ::rename(temporary_.c_str(), partial.c_str()) == 0;
    if (!renamed) *why = Reason(errno);
    *path = renamed ? partial : temporary_;
    // Done even when the rename failed: the file is to stay under its temporary name, and the
    // destructor would otherwise remove it.
    Release_Temporary();
    return renamed;
}

void OutputFile::Discard() {
    Close_Handle();
    // Removed while still registered, so a signal arriving before this point can still clean up.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    Release_Temporary();
}

}  // namespace vek::cli
