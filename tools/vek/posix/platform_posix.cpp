// POSIX form of the tool's platform piece: the standard descriptors kept
// open, a new file made exclusively, a file read only when it is a regular
// one (platform.h).
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../platform.h"

namespace vek::cli {
namespace {

bool g_output_closed = false;

}  // namespace

void Guard_Standard_Streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) g_output_closed = true;
        // The lower ones are open by now: the lowest free number is fd.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null == fd) continue;
        if (null >= 0 && ::dup2(null, fd) == fd) {
            ::close(null);
            continue;
        }
        std::_Exit(2);  // nowhere safe to say so
    }
}

bool Standard_Output_Was_Closed() { return g_output_closed; }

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

std::FILE* Open_Regular_File(const std::string& path, std::string* why) {
    // O_NONBLOCK: a FIFO without a writer must not hold the open; fstat on
    // the very descriptor then decides, so nothing is swapped in between.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode)    ? "not a regular file: a folder"
               : S_ISFIFO(st.st_mode) ? "not a regular file: a FIFO"
               : S_ISSOCK(st.st_mode) ? "not a regular file: a socket"
                                      : "not a regular file: a device";
    } else {
        const int flags = ::fcntl(fd, F_GETFL);
        std::FILE* f = nullptr;
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) f = ::fdopen(fd, "rb");
        if (f != nullptr) return f;
        *why = std::strerror(errno);
    }
    ::close(fd);
    return nullptr;
}

bool Is_Reserved_Device_Name(const std::string& /*name*/) { return false; }

std::string Host_And_Process() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
    return std::string(host) + ":" + std::to_string(::getpid());
}

long Allow_Open_Files(long need) {
    rlimit limit{};
    if (need <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return need;  // unknown: nothing to go by
    const auto wanted = static_cast<rlim_t>(need);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return need;
    // Only as far as needed: a library that still uses select() cannot take
    // a descriptor numbered FD_SETSIZE or above.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    return static_cast<long>(limit.rlim_cur);
}

void Set_Thread_Stack_Size(std::size_t bytes) {
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    if (pthread_attr_setstacksize(&attr, bytes) == 0) (void)pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
#else
    (void)bytes;
#endif
}

}  // namespace vek::cli
