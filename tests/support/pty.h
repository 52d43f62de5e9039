// A pseudo-terminal whose master side a test drives as the terminal's end of
// the line, with reads bounded by a deadline so a test can never hang.
#pragma once
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vek::test {

class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0) std::abort();
        slave_ = name;
        // Keeping a descriptor on the slave side means the master sees no
        // hang-up while the library closes and reopens the port.
        keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios2 t {};
        ::ioctl(master_, TCGETS2, &t);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        ::ioctl(master_, TCSETS2, &t);
    }
    ~Pty() {
        Hang_Up();
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& Slave() const { return slave_; }
    int Master() const { return master_; }

    void Write(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }

    // Reads exactly n bytes, or what arrived before timeout_ms.
    std::vector<std::uint8_t> Read(std::size_t n, int timeout_ms = 2000) const {
        std::vector<std::uint8_t> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            struct pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            std::uint8_t buf[512];
            const std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            const ssize_t r = ::read(master_, buf, want);
            if (r <= 0) break;
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // Line settings of the slave as the master sees them (a pty reports CS8
    // and no PARENB whatever was set, but keeps speed, CSTOPB, PARODD, CMSPAR).
    struct termios2 Slave_Settings() const {
        struct termios2 t {};
        ::ioctl(master_, TCGETS2, &t);
        return t;
    }

    // The line goes away: the library's reads see the device gone.
    void Hang_Up() {
        if (keeper_ >= 0) ::close(keeper_);
        if (master_ >= 0) ::close(master_);
        keeper_ = master_ = -1;
    }

private:
    int master_ = -1;
    int keeper_ = -1;
    std::string slave_;
};

}  // namespace vek::test
