// The library over a real pseudo-terminal, with a scripted terminal on the
// master side: line settings, exclusive open, time-outs, hang-ups, frames.
#include <gtest/gtest.h>
#include "context/context.h"
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>

#include "link/link_state.h"
#include "link/serial_port.h"
#include "protocol/frames.h"
#include "support/library_reset.h"
#include "support/pty.h"
#include "support/temp_folder.h"
#include "link/link.h"
#include "vek/vek.h"

namespace vek::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

long Ms_Since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Counts the bytes the library received, from its trace, so another thread
// can wait until they were read.
class ReceivedBytes {
public:
    static void VEK_CALL On_Trace(void* ctx, int direction, const unsigned char*, std::size_t count, std::uint64_t) {
        auto* self = static_cast<ReceivedBytes*>(ctx);
        if (direction != VEK_TRACE_IN) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->count_ += count;
        self->changed_.notify_all();
    }
    // Bounded, so a library that never reads fails the test instead of
    // hanging it.
    bool Wait_For(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
};

class PosixLinkTest : public ::testing::Test {
protected:
    void SetUp() override { Reset_Test_Library(); }
    void TearDown() override {
        if (peer_.joinable()) peer_.join();
        Reset_Test_Library();
    }
    void Open(int baud = 9600, int bits = 8, int stop = 0, int parity = 0) {
        ASSERT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), baud, bits, stop, parity), 1);
        VEK_Remot_Open_Comm();
        ASSERT_TRUE(Port_Configured()) << VEK_Get_Last_Error();
    }
    // Runs the terminal's side on its own thread.
    template <class F>
    void Peer(F f) {
        peer_ = std::thread(f);
    }
    Pty pty_;
    std::thread peer_;
};

TEST_F(PosixLinkTest, LineSettingsReachTheDevice) {
    // Standard rates carry their speed code (what stty and the classic
    // termios read), any other rate the custom-speed code.
    struct Case {
        int baud, stop, parity;
        bool cstopb, cmspar, parodd;
        tcflag_t speed_code;
    };
    const Case cases[] = {{9600, 0, 0, false, false, false, B9600},    {123457, 2, 0, true, false, false, BOTHER},
                          {19200, 1, 1, true, false, true, B19200},    {38400, 0, 3, false, true, true, B38400},
                          {115200, 0, 4, false, true, false, B115200}, {1200, 0, 0, false, false, false, B1200},
                          {921600, 0, 0, false, false, false, B921600}, {250000, 0, 0, false, false, false, BOTHER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        Open(c.baud, 8, c.stop, c.parity);
        const struct termios2 t = pty_.Slave_Settings();
        EXPECT_EQ(t.c_ospeed, static_cast<unsigned>(c.baud));
        EXPECT_EQ(t.c_ispeed, static_cast<unsigned>(c.baud));
        EXPECT_EQ(t.c_cflag & CBAUD, c.speed_code);
        EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, c.speed_code);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.cmspar);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_NE(t.c_iflag & PARMRK, 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        VEK_Remot_Close_Comm();
    }
}

TEST_F(PosixLinkTest, SecondOpenOfAHeldPortIsRefused) {
    Open();
    EXPECT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    // The held port still works.
    Peer([&] {
        EXPECT_EQ(pty_.Read(1), Bytes{0x1B});
    });
    VEK_Remot_Offline();
    peer_.join();
    VEK_Remot_Close_Comm();
    EXPECT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 1);
}

TEST_F(PosixLinkTest, PortLockedByAnotherProcessCannotBeOpened) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(pty_.Slave().c_str(), O_RDWR | O_NOCTTY);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_STREQ(VEK_System_Error_Message(), "Device or resource busy");
    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_FALSE(Port_Held());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 1);  // free again
}

// A program that made the terminal exclusive without a lock holds it too;
// root could open it anyway, but the port is never shared.
TEST_F(PosixLinkTest, PortMadeExclusiveByAnotherHolderCannotBeOpened) {
    const int fd = ::open(pty_.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    EXPECT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_STREQ(VEK_System_Error_Message(), "Device or resource busy");
    ASSERT_EQ(::ioctl(fd, TIOCNXCL), 0);
    EXPECT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 1);
    // Our own hold ends with the port: after close another program may
    // make it exclusive (and reopen it) as before.
    Open();
    VEK_Remot_Close_Comm();
    int exclusive = 1;
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(fd);
}

// The device is a node of the test's own, made with the numbers of
// /dev/null: it is no terminal, and its lock (held on the node, not the
// device) cannot meet another process's hold on /dev/null.
TEST_F(PosixLinkTest, DeviceThatIsNotATerminalIsHeld) {
    TempFolder folder;
    const std::string device = (folder.path() / "null").string();
    struct stat null_device {};
    ASSERT_EQ(::stat("/dev/null", &null_device), 0);
    if (::mknod(device.c_str(), S_IFCHR | 0600, null_device.st_rdev) != 0) {
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    }
    VEK_Remot_Set_Debug_On();
    struct Log {
        std::vector<std::string> texts;
        static void VEK_CALL On(void* ctx, const char* t) { static_cast<Log*>(ctx)->texts.emplace_back(t); }
    } log;
    VEK_Set_Message_Handler(&Log::On, &log);
    ASSERT_EQ(VEK_Remot_Set_Comm(device.c_str(), 9600, 8, 0, 0), 1);
    VEK_Remot_Open_Comm();
    VEK_Set_Message_Handler(nullptr, nullptr);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Error Get Comm. State"});
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_TRUE(Port_Held());
    EXPECT_FALSE(Port_Configured());
    EXPECT_EQ(VEK_Remot_Online(), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -1);
    VEK_Remot_Close_Comm();
    EXPECT_FALSE(Port_Held());
}

TEST_F(PosixLinkTest, MissingDevice) {
    EXPECT_STREQ(VEK_System_Error_Message(), "");
    EXPECT_EQ(VEK_Remot_Set_Comm("/nonexistent/ttyX", 9600, 8, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_STREQ(VEK_System_Error_Message(), "No such file or directory");
    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_FALSE(Port_Held());
    // The library's own message stays as it is.
    EXPECT_STREQ(VEK_Error_Message(-8), "Error opening COM port");
}

// With /dev as the current folder, "null" would open /dev/null: a relative
// name is refused before anything is opened. Files and folders are no port.
TEST_F(PosixLinkTest, RelativeNamesAndNonDevicesAreRefused) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path("/dev");
    EXPECT_EQ(VEK_Remot_Set_Comm("null", 9600, 8, 0, 0), 0);
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_STREQ(VEK_System_Error_Message(), "Invalid argument");
    VEK_Remot_Open_Comm();
    EXPECT_EQ(VEK_Get_Last_Error(), -8);
    EXPECT_FALSE(Port_Held());
    std::filesystem::current_path(previous);

    struct Case {
        std::string name;
        const char* reason;
    };
    TempFolder folder;
    folder.Write("port", "");
    const Case cases[] = {{(folder.path() / "port").string(), "No such device"},
                          {folder.path().string(), "Is a directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VEK_Remot_Set_Comm(c.name.c_str(), 9600, 8, 0, 0), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), -8);
        EXPECT_STREQ(VEK_System_Error_Message(), c.reason);
    }

    // A name too long for the port name area is refused by the library
    // itself, in both settings calls: its reason replaces the one an
    // earlier failure left.
    const std::string too_long = "/dev/" + std::string(300, 'x');
    struct Setter {
        const char* name;
        int (*set)(const char*);
    };
    const Setter setters[] = {
        {"VEK_Remot_Set_Comm", [](const char* port) { return VEK_Remot_Set_Comm(port, 9600, 8, 0, 0); }},
        {"VEK_Rs485_Set_Comm", [](const char* port) { return VEK_Rs485_Set_Comm(port, 9600, 8, 0, 0); }},
    };
    for (const Setter& s : setters) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(VEK_Remot_Set_Comm(folder.path().string().c_str(), 9600, 8, 0, 0), 0);
        ASSERT_STREQ(VEK_System_Error_Message(), "Is a directory");
        EXPECT_EQ(s.set(too_long.c_str()), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), -8);
        EXPECT_STREQ(VEK_System_Error_Message(), "Invalid argument");
    }
}

// The port is left as it was found: a terminal given as the port (vek
// --port /dev/tty) must not stay raw after the library closed it.
TEST_F(PosixLinkTest, CloseRestoresTheSettingsFoundAtOpen) {
    const int fd = ::open(pty_.Slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct termios2 cooked {};
    ASSERT_EQ(::ioctl(fd, TCGETS2, &cooked), 0);
    cooked.c_iflag = ICRNL | IXON | BRKINT;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    cooked.c_cflag = (cooked.c_cflag & ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB)) |
                     B4800 | CS7 | PARENB | CREAD;
    cooked.c_cc[VMIN] = 4;
    cooked.c_cc[VTIME] = 2;
    ASSERT_EQ(::ioctl(fd, TCSETS2, &cooked), 0);
    struct termios2 before {};
    ASSERT_EQ(::ioctl(fd, TCGETS2, &before), 0);
    const auto same = [&](const char* when) {
        SCOPED_TRACE(when);
        struct termios2 now {};
        ASSERT_EQ(::ioctl(fd, TCGETS2, &now), 0);
        EXPECT_EQ(now.c_iflag, before.c_iflag);
        EXPECT_EQ(now.c_oflag, before.c_oflag);
        EXPECT_EQ(now.c_cflag, before.c_cflag);
        EXPECT_EQ(now.c_lflag, before.c_lflag);
        EXPECT_EQ(now.c_line, before.c_line);
        EXPECT_EQ(now.c_ispeed, before.c_ispeed);
        EXPECT_EQ(now.c_ospeed, before.c_ospeed);
        EXPECT_EQ(Bytes(now.c_cc, now.c_cc + NCCS), Bytes(before.c_cc, before.c_cc + NCCS));
    };

    ASSERT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 19200, 8, 0, 2), 1);
    same("after the test open");
    VEK_Remot_Open_Comm();
    ASSERT_TRUE(Port_Configured());
    struct termios2 raw {};
    ASSERT_EQ(::ioctl(fd, TCGETS2, &raw), 0);
    EXPECT_EQ(raw.c_lflag & ICANON, 0u);  // the library's settings were in force
    EXPECT_EQ(raw.c_ospeed, 19200u);
    VEK_Remot_Offline();  // a byte still on its way when the port closes
    VEK_Remot_Close_Comm();
    same("after close");
    EXPECT_EQ(pty_.Read(1), Bytes{0x1B});

    // Also when the port is let go by a reset of the library.
    VEK_Remot_Open_Comm();
    ASSERT_EQ(VEK_Get_Last_Error(), VEK_ERR_NONE);
    Reset_Library();
    same("after a reset");
    ::close(fd);
}

TEST_F(PosixLinkTest, ReadTimeoutsFollowTheWaitTime) {
    Open();
    // A single byte waits the wait time.
    VEK_Wait_Time(200);
    auto t0 = Clock::now();
    Read_Byte();
    long ms = Ms_Since(t0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1500);

    // n bytes wait 10 ms each plus the wait time less 10.
    VEK_Wait_Time(100);
    std::uint8_t area[160];
    t0 = Clock::now();
    EXPECT_EQ(Read_Bytes(area, 20), 0);
    ms = Ms_Since(t0);
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1800);

    // Once a byte arrived, a gap longer than the interval ends the read:
    // 60 ms, where the total for 150 bytes would allow 1550.
    VEK_Wait_Time(60);
    pty_.Write({0x41});
    t0 = Clock::now();
    std::size_t got = 0;
    EXPECT_EQ(Read_Bytes(area, 150, &got), 1);
    ms = Ms_Since(t0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(area[0], 0x41);
    EXPECT_LT(ms, 1000);
    EXPECT_GE(ms, 55);

    // A counted block of 250 whose length byte and first 4 bytes arrive
    // together, then nothing: the 4 are taken ahead with the length byte,
    // and the stall after them is the interval of 200 ms, not the total of
    // 2650 ms counted for the 246 missing.
    VEK_Wait_Time(200);
    pty_.Write({250, 'a', 'b', 'c', 'd'});
    EXPECT_EQ(Read_Byte(), 250);
    std::uint8_t block[256];
    t0 = Clock::now();
    EXPECT_EQ(Read_Bytes(block, 250, &got), 1);
    ms = Ms_Since(t0);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(Bytes(block, block + 4), (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_LT(ms, 2000);
    EXPECT_GE(ms, 190);

    // All ones: only what is already there (the wait time before it still
    // in force would show).
    VEK_Wait_Time(1500);
    VEK_Wait_Time(0xFFFFFFFFu);
    t0 = Clock::now();
    Read_Byte();
    EXPECT_TRUE(Timed_Out());
    EXPECT_LT(Ms_Since(t0), 1000);
    // Each read takes what has reached the slave so far and returns at once;
    // the bytes get there a little after the master wrote them.
    pty_.Write({0x42, 0x43});
    std::size_t total = 0;
    for (int tries = 0; total < 2 && tries < 2000; ++tries) {
        if (Read_Bytes(area + total, 5 - total, &got) == 1) total += got;
        if (total < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(area[0], 0x42);
    EXPECT_EQ(area[1], 0x43);

    // Wait time 5: a single byte waits at most 10 ms in all (the wait time
    // less 10 must not wrap around to 49 days).
    VEK_Wait_Time(5);
    t0 = Clock::now();
    Read_Byte();
    EXPECT_TRUE(Timed_Out());
    EXPECT_LT(Ms_Since(t0), 1000);
}

// The rest of a counted block (its checksum known to follow) sleeps through
// its line time before it looks, but never past what the time-outs allow:
// at 300 baud the 246 bytes missing would take 8.2 s of line time (and the
// total 2650 ms), and the stall after the 4 that came is still the interval
// of 200 ms. Bytes that come during the sleep are taken with what follows in
// one read.
TEST_F(PosixLinkTest, RestOfABlockSleepsNoLongerThanTheTimeOutsAllow) {
    struct Case {
        int baud;
        std::uint32_t wait;
        Bytes written;         // the length byte first
        std::size_t got;       // payload bytes read
        long min_ms, max_ms;   // the read of the rest
    };
    const Case cases[] = {
        // Stalls after 4: the interval ends it, the line time does not.
        {300, 200, {250, 'a', 'b', 'c', 'd'}, 4, 190, 2000},
        {9600, 200, {250, 'a', 'b', 'c', 'd'}, 4, 190, 2000},
        // Nothing after the length byte: the total for 100 bytes (1190 ms),
        // well before the 3.3 s of line time at 300 baud.
        {300, 200, {100}, 0, 1150, 2500},
        // Whole, with its checksum: no wait at all (an interval of 2 s
        // waited for nothing would show).
        {300, 2000, {3, 'x', 'y', 'z', 0x42}, 3, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        SCOPED_TRACE(c.written.size());
        Open(c.baud);
        VEK_Wait_Time(c.wait);
        pty_.Write(c.written);
        EXPECT_EQ(Read_Byte(), c.written[0]);
        std::uint8_t block[256];
        std::size_t got = 0;
        const auto t0 = Clock::now();
        EXPECT_EQ(Read_Bytes(block, c.written[0], &got, 1), c.got > 0 ? 1 : 0);
        const long ms = Ms_Since(t0);
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(Bytes(block, block + got), Bytes(c.written.begin() + 1, c.written.begin() + 1 + static_cast<long>(got)));
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        if (c.written.size() == c.got + 2u) {
            EXPECT_EQ(Read_Byte(), c.written.back());  // the checksum, already here
            EXPECT_FALSE(Timed_Out());
        }
        VEK_Remot_Close_Comm();
    }
}

TEST_F(PosixLinkTest, WaitTimeZeroWaitsWithoutLimit) {
    Open();
    VEK_Wait_Time(0);
    Peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        pty_.Write({0x33});
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(Read_Byte(), 0x33);
    EXPECT_FALSE(Timed_Out());
    EXPECT_GE(Ms_Since(t0), 1000);
}

// Opened and never brought online: the stored wait time bounds every read
// of the upload steps against a terminal that says nothing.
TEST_F(PosixLinkTest, ReadsAfterOpenWithoutHandshakeAreBounded) {
    ASSERT_EQ(VEK_Wait_Time(100), 1);
    Open();
    char field[256];
    const struct {
        const char* name;
        std::function<int()> call;
    } steps[] = {
        {"get field", [&] { return VEK_Get_Field(field); }},
        {"resend", [&] { return VEK_Upload_Resend(field); }},
        {"terminate", [] { return VEK_Upload_Terminate(); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto t0 = Clock::now();
        EXPECT_EQ(step.call(), 0);
        EXPECT_EQ(VEK_Get_Last_Error(), -4);
        EXPECT_LT(Ms_Since(t0), 5000);
    }
}

TEST_F(PosixLinkTest, HangUpMidReadIsSilenceAndNothingHangs) {
    Open();
    VEK_Wait_Time(0);  // no limit: only the hang-up can end the read
    // The line goes away once the library has read both bytes (closing the
    // master drops what the slave has not read yet).
    ReceivedBytes received;
    VEK_Set_Trace_Handler(&ReceivedBytes::On_Trace, &received);
    Peer([&] {
        pty_.Write({0x02, 'A'});
        received.Wait_For(2);
        pty_.Hang_Up();
    });
    const auto t0 = Clock::now();
    char reply[256];
    EXPECT_EQ(Read_Text_Reply(reply), 0);
    EXPECT_STREQ(reply, "A");
    // The silence (-4), then the ACK that cannot reach a line that is gone.
    EXPECT_EQ(VEK_Get_Last_Error(), -3);
    EXPECT_LT(Ms_Since(t0), 5000);
    Read_Byte();
    EXPECT_TRUE(Timed_Out());
    peer_.join();
    VEK_Set_Trace_Handler(nullptr, nullptr);
}

TEST_F(PosixLinkTest, ByteValueFFSurvivesParityMarking) {
    Open();
    VEK_Wait_Time(500);
    pty_.Write({0xFF, 0x00, 0xFF, 0xFF, 0x41});
    std::uint8_t area[8] = {};
    std::size_t got = 0;
    ASSERT_EQ(Read_Bytes(area, 5, &got), 1);
    while (got < 5) {
        std::size_t more = 0;
        ASSERT_EQ(Read_Bytes(area + got, 5 - got, &more), 1);
        got += more;
    }
    EXPECT_EQ(Bytes(area, area + 5), (Bytes{0xFF, 0x00, 0xFF, 0xFF, 0x41}));
    EXPECT_FALSE(Parity_Error_Pending());
}

// A byte at a time, as a text reply is read: the bytes after the first
// come from what the port already holds, with 0xFF (doubled by the line's
// marking) still one byte, each traced once and in order.
TEST_F(PosixLinkTest, ByteAtATimeReadsKeepOrderAndFF) {
    struct InTrace {
        Bytes in;
        static void VEK_CALL On_Trace(void* ctx, int dir, const unsigned char* b, std::size_t n, std::uint64_t) {
            if (dir == VEK_TRACE_IN) static_cast<InTrace*>(ctx)->in.insert(static_cast<InTrace*>(ctx)->in.end(), b, b + n);
        }
    } trace;
    VEK_Set_Trace_Handler(&InTrace::On_Trace, &trace);
    Open();
    VEK_Wait_Time(500);
    const Bytes sent = {'A', 0xFF, 'B', 0xFF, 0xFF, 'C'};
    pty_.Write(sent);
    Bytes got;
    for (std::size_t i = 0; i < sent.size(); ++i) got.push_back(Read_Byte());
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(Timed_Out());
    VEK_Wait_Time(20);
    EXPECT_EQ(Read_Byte(), 0);
    EXPECT_TRUE(Timed_Out());
    EXPECT_EQ(trace.in, sent);
    EXPECT_FALSE(Parity_Error_Pending());
    VEK_Set_Trace_Handler(nullptr, nullptr);
}

TEST_F(PosixLinkTest, HandshakeFramesAndBlocksOverThePty) {
    Open();
    VEK_Wait_Time(1000);
    Bytes seen;
    Peer([&] {
        auto expect = [&](const Bytes& want) {
            const Bytes got = pty_.Read(want.size());
            seen.insert(seen.end(), got.begin(), got.end());
            return got == want;
        };
        if (!expect({0x05})) return;
        pty_.Write({0x06});
        if (!expect({'U'})) return;
        pty_.Write({0x07});
        if (!expect({'T'})) return;
        pty_.Write({0x06});
        if (!expect({0x05})) return;
        pty_.Write({0x06});
        if (!expect({0x02, 'R', 'D', 0x03})) return;
        pty_.Write({0x06, 0x02, 'v', 'a', 'l', 0x03});
        if (!expect({0x06})) return;
        pty_.Write({3, 1, 2, 0xFF, 0x02});  // sum 0x102 -> 0x02
        if (!expect({0x02, 0x10, 0x20, 0x30})) return;
        pty_.Write({0x06});
        if (!expect({0x1B})) return;
    });
    ASSERT_EQ(VEK_Remot_Online(), 1);
    ASSERT_EQ(Send_Command("RD"), 1);
    char reply[256];
    ASSERT_EQ(Read_Text_Reply(reply), 1);
    EXPECT_STREQ(reply, "val");
    std::uint8_t block[256];
    ASSERT_EQ(Read_Counted_Block(block), 1);
    EXPECT_EQ(Bytes(block, block + 4), (Bytes{1, 2, 0xFF, 0}));
    const std::uint8_t payload[] = {0x10, 0x20};
    ASSERT_EQ(Send_Counted_Block(payload, 2), 1);
    VEK_Remot_Offline();
    peer_.join();
    EXPECT_EQ(seen, (Bytes{0x05, 'U', 'T', 0x05, 0x02, 'R', 'D', 0x03, 0x06, 0x02, 0x10, 0x20, 0x30, 0x1B}));
}

TEST_F(PosixLinkTest, OpenSettlesAndPacedWritesKeepTheirGaps) {
    ASSERT_EQ(VEK_Remot_Set_Comm(pty_.Slave().c_str(), 9600, 8, 0, 0), 1);
    auto t0 = Clock::now();
    VEK_Remot_Open_Comm();
    EXPECT_GE(Ms_Since(t0), 99);
    const std::uint8_t bytes[] = {0x16, 0x16, 0x16, 0x16};
    t0 = Clock::now();
    EXPECT_EQ(Write_Paced(bytes, 4), 1);
    EXPECT_GE(Ms_Since(t0), 99);
    EXPECT_EQ(pty_.Read(4), Bytes(bytes, bytes + 4));
}

}  // namespace
}  // namespace vek::test
