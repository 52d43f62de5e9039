// POSIX form of the tool's platform piece: a new file made exclusively
// (platform.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../platform.h"

namespace vek::cli {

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
