// POSIX form of the tool's platform piece: the standard descriptors kept
// open, a new file made exclusively (platform.h).
#include <fcntl.h>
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

}  // namespace vek::cli
