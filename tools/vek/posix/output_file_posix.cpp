// POSIX form of the tool's output file (output_file.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../output_file.h"
#include "../output_file_names.h"
#include "../signals.h"

namespace vek::cli {
namespace {

// Writes an output under a temporary name and moves it onto the target at the end, or writes
// straight to standard output, a device or a pipe. Open chooses between the two and sets the
// handle, its ownership and the mode that the later calls rely on. Write appends, and Commit,
// Keep_Partial or Discard then settles what becomes of the temporary. A non-empty temporary_ means
// that this is still open, and the destructor then discards it.
std::string Reason(int err) { return std::strerror(err); }

// The process's umask, read without setting it where the system tells it
// (Linux): setting it for a moment would give a folder or file another
// thread makes meanwhile the wrong mode.
unsigned New_File_Mode() {
    const unsigned mask = [] {
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status) != nullptr) {
                found = std::sscanf(line, "Umask: %o", &value) == 1;
            }
            std::fclose(status);
            if (found) return value;
        }
        const mode_t old = ::umask(0);
        ::umask(old);
        return static_cast<unsigned>(old);
    }();
    return 0666u & ~mask;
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
bool Sync_Folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

std::size_t Name_Max(const std::string& folder) {
    const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : kDefaultNameMax;
}

// Links followed from `target` to the file they name, in *path (made
// absolute when a link was followed). A link that dangles names a file to
// be made, in a folder that must exist; a loop is an error.
bool Follow_Links(const std::string& target, std::string* path, std::string* why) {
    constexpr int kMaxHops = 40;  // the system's own limit for a path
    std::string current = target;
    std::string named;  // what the last link says, for messages
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            const int err = errno;
            if (hops == 0) {  // a new name; what is wrong is said by the create
                *path = current;
                return true;
            }
            char folder[PATH_MAX];
            if (err != ENOENT || ::realpath(Folder_Of(current).c_str(), folder) == nullptr) {
                *why = "a link to " + named + ": " + Reason(err != ENOENT ? err : errno);
                return false;
            }
            const std::string base = folder;
            *path = (base == "/" ? "" : base) + "/" + Name_Of(current);
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            *path = hops > 0 && ::realpath(current.c_str(), resolved) != nullptr ? std::string(resolved) : current;
            return true;
        }
        if (hops == kMaxHops) {
            *why = Reason(ELOOP);
            return false;
        }
        char text[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), text, sizeof text - 1);
        if (n < 0) {
            *why = Reason(errno);
            return false;
        }
        named.assign(text, static_cast<std::size_t>(n));
        current = named[0] == '/' ? named : Folder_Of(current) + "/" + named;
    }
}

bool Process_Alive(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX)) return true;  // not one of ours: leave it
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// Temporaries of this target whose writer is gone (killed before it could
// remove them): each of ours by name, owned by this user, its process dead
// and its lock free. Anything else is left alone.
void Remove_Stale_Temporaries(const std::string& folder, const std::string& name, std::size_t name_max) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        unsigned long pid = 0;
        if (!Is_Temporary_Of(entry->d_name, name, name_max, &pid)) continue;
        if (pid == static_cast<unsigned long>(::getpid()) || Process_Alive(pid)) continue;
        const std::string path = folder + "/" + entry->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        // A writer in another pid namespace still holds its lock.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        if (free && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            held.st_nlink == 1 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            ::unlink(path.c_str());
        }
        ::close(fd);
    }
    ::closedir(dir);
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

bool OutputFile::Open(const std::string& target, std::string* why, Accept accept) {
    target_ = target;
    written_ = 0;
    stored_ = false;
    if (target == "-") {
        if (accept == Accept::Regular_File) {
            *why = "not a regular file";
            return false;
        }
        handle_ = STDOUT_FILENO;
        in_place_ = true;
        owns_handle_ = false;
        return true;
    }
    // Through a link the file it names is replaced, the link kept.
    if (!Follow_Links(target, &target_, why)) return false;
    mode_ = New_File_Mode();
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = "is a folder";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            if (accept == Accept::Regular_File) {
                *why = "not a regular file";
                return false;
            }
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
        mode_ = st.st_mode & 07777u & ~static_cast<unsigned>(S_ISUID | S_ISGID);
    }
    const std::string folder = Folder_Of(target_);
    const std::size_t name_max = Name_Max(folder);
    Remove_Stale_Temporaries(folder, Name_Of(target_), name_max);
    std::string name =
        folder + "/" + Temporary_Name(Name_Of(target_), static_cast<unsigned long>(::getpid()), "XXXXXX", name_max);
    // An ending signal that came between making the temporary and
    // registering it would leave it behind: on this thread the signals wait,
    // and a handler on another thread waits for the registration
    // (Begin_Temporary). Nothing in between may take a lock that thread could
    // hold (no allocation): the name is in its place before.
    temporary_ = name;
    Begin_Temporary();
    const int fd = ::mkostemp(temporary_.data(), O_CLOEXEC);  // mode 0600, O_EXCL
    if (fd < 0) {
        const int err = errno;
        End_Temporary();
        temporary_.clear();
        *why = Reason(err);
        return false;
    }
    // Held until the temporary is closed: it shows the writer alive.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    slot_ = Remember_Temporary(temporary_.c_str());
    End_Temporary();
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
    handle_ = -1;
    if (::close(fd) != 0) {
        *why = Reason(errno);
        return false;
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        *why = Reason(errno);
        return false;
    }
    Release_Temporary();
    stored_ = Sync_Folder(Folder_Of(target_));
    return true;
}

bool OutputFile::Keep_Partial(std::string* path, std::string* why) {
    if (temporary_.empty()) {
        *path = target_;
        return false;
    }
    if (handle_ >= 0) (void)::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode_));
    Close_Handle();
    const std::string name = Name_Of(target_);
    const std::string partial = target_.substr(0, target_.size() - name.size()) +
                                Partial_Name(name, Name_Max(Folder_Of(target_)));
    const bool renamed = ::rename(temporary_.c_str(), partial.c_str()) == 0;
    *path = renamed ? partial : temporary_;
    if (!renamed) {
        *why = Reason(errno);
        // Under its temporary's name a later run would take the file for a
        // killed writer's and remove it: the records go to the first free
        // numbered name instead, never over anything (link fails on a name
        // that exists).
        const std::string folder = Folder_Of(target_);
        const std::size_t name_max = Name_Max(folder);
        for (unsigned n = 1; n <= kNumberedPartials; ++n) {
            const std::string numbered =
                target_.substr(0, target_.size() - name.size()) + Numbered_Partial_Name(name, n, name_max);
            if (::link(temporary_.c_str(), numbered.c_str()) == 0) {
                ::unlink(temporary_.c_str());
                (void)Sync_Folder(folder);
                *path = numbered;
                break;
            }
            if (errno != EEXIST) break;
        }
    }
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
