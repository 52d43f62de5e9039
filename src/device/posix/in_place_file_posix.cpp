// POSIX form of the output file: no O_TRUNC (the cut happens at the end, so
// a file held elsewhere is never emptied by a failed open), and flock while
// writing, the counterpart of an exclusive share mode.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "device/in_place_file.h"
#include "device/system_error.h"

namespace vek::dev {

struct InPlaceFile {
    int fd = -1;
    off_t position = 0;
};

namespace {
InPlaceFile* Fail(int fd, int err) {
    Keep_System_Error_Code(static_cast<unsigned long>(err));
    if (fd >= 0) ::close(fd);
    return nullptr;
}
}  // namespace

InPlaceFile* Open_Output(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    int fd = -1;
    do {
        // O_NONBLOCK only for the open: a FIFO without a reader must not
        // block the call.
        fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(-1, errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Fail(fd, errno);
    // Held by another program: say so, rather than "try again".
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Fail(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    auto* file = new (std::nothrow) InPlaceFile;
    if (file == nullptr) {
        Keep_System_Error_Code(ENOMEM);
        ::close(fd);
        return nullptr;
    }
    file->fd = fd;
    return file;
}

bool Write_Output(InPlaceFile* file, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(file->fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            Keep_System_Error_Code(static_cast<unsigned long>(w < 0 ? errno : EIO));
            return false;
        }
        bytes += w;
        n -= static_cast<std::size_t>(w);
        file->position += w;
    }
    return true;
}

void Close_Output(InPlaceFile* file) {
    if (file == nullptr) return;
    // Fails harmlessly on a device such as a terminal or /dev/null.
    (void)::ftruncate(file->fd, file->position);
    ::close(file->fd);  // also releases the lock
    delete file;
}

}  // namespace vek::dev
