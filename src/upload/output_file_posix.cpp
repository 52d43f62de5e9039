// POSIX form of the output file: no O_TRUNC (the cut happens at the end, so
// a file held elsewhere is never emptied by a failed open), and flock while
// writing, the counterpart of an exclusive share mode.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "upload/output_file.h"

namespace vek {

struct OutputFile {
    int fd = -1;
    off_t position = 0;
};

OutputFile* Open_Output(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    int fd = -1;
    do {
        // O_NONBLOCK only for the open: a FIFO without a reader must not
        // block the call.
        fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* file = new (std::nothrow) OutputFile;
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    file->fd = fd;
    return file;
}

bool Write_Output(OutputFile* file, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(file->fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<std::size_t>(w);
        file->position += w;
    }
    return true;
}

void Close_Output(OutputFile* file) {
    if (file == nullptr) return;
    // Fails harmlessly on a device such as a terminal or /dev/null.
    (void)::ftruncate(file->fd, file->position);
    ::close(file->fd);  // also releases the lock
    delete file;
}

}  // namespace vek
#endif
