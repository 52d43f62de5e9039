// POSIX form of the input file: opened without waiting (a FIFO without a
// writer would block the open), then held to a regular file by fstat on the
// very descriptor, so nothing can be swapped in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "device/input_file.h"

namespace vek::dev {

std::FILE* Open_Regular_Input(const char* path, InputMode mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        // Reads of a regular file never wait anyway; blocking again keeps
        // stdio from ever seeing EAGAIN.
        const int flags = ::fcntl(fd, F_GETFL);
        ok = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }
    std::FILE* f = ok ? ::fdopen(fd, mode == InputMode::Bytes ? "rb" : "r") : nullptr;
    if (f == nullptr) ::close(fd);
    return f;
}

}  // namespace vek::dev
