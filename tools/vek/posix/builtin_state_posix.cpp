// The lock of the built-in terminal's state folder: two vek --port sim at
// once would each save their own copy over the other's.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "../builtin_terminal.h"

namespace vek::cli {

// Returns the open descriptor that carries the lock, to be handed to Unlock_State_Folder, or -1
// with the reason in *why. The lock lasts as long as the descriptor is open, so the system also
// drops it when the process dies.
int Lock_State_Folder(const std::string& dir, unsigned wait_ms, std::string* why) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *why = "cannot make " + dir + ": " + ec.message();
        return -1;
    }
    const std::string path = dir + "/.lock";
    // O_CLOEXEC keeps a program started through exec from inheriting the descriptor and holding
    // the lock longer.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    const auto start = std::chrono::steady_clock::now();
    bool said = false;
    // flock has no timeout of its own, so it is tried without blocking and repeated. With wait_ms
    // 0 there is a single try.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= std::chrono::milliseconds(wait_ms)) {
            *why = "another vek has used the built-in terminal for " + std::to_string(wait_ms / 1000) +
                   " s (its state folder " + dir + " is locked)";
            ::close(fd);
            return -1;
        }
        // Said once, and only after a second, so short overlaps pass silently.
        if (!said && waited >= std::chrono::seconds(1)) {
            Say("vek: --port sim: waiting for another vek that uses the built-in terminal\n");
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fd;
}

void Unlock_State_Folder(int lock) {
    // Closing releases the lock; the .lock file stays for the next run.
    if (lock >= 0) ::close(lock);
}

}  // namespace vek::cli
