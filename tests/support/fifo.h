// FIFOs for the tests of files that must never be waited on (POSIX only:
// the tests that use it live in tests/unit/posix/).
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vek::test {

// Lets a reader that waits in the open of a FIFO go on: a writer comes and
// goes, so the reader sees the end of the file.
inline void Release_Fifo_Reader(const std::filesystem::path& fifo) {
    for (int i = 0; i < 100; ++i) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace vek::test
