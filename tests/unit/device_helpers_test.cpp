// The device layer's pure helpers: the read time-out rule as deadlines, port
// names to device paths, and which parity marks are parity errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "device/parity_marks.h"
#include "device/port_name.h"
#include "device/read_deadline.h"

namespace vek::dev {
namespace {

// One millisecond in the units of the deadline clock, which therefore counts nanoseconds.
constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStart = 5000 * kMs;  // an arbitrary "now" at the start of the read
// Stands for waiting without limit. It is also the value that sums too large for the clock are
// clamped to.
constexpr std::int64_t kNever = kNoDeadline;

// Each case: time-outs, bytes asked for, bytes of the read handed out before
// it, then the deadline for the next byte before any byte, after one byte at
// kStart + 5 ms, and after bytes with the last at kStart + 1500 ms.
TEST(ReadDeadline, FollowsTheTimeoutRule) {
    struct Case {
        const char* name;
        Timeouts t;
        std::size_t n;
        std::size_t held;  // bytes of the read handed out before it started
        bool at_once;
        std::int64_t first, after_early_byte, after_late_byte;
    };
    const std::int64_t early = kStart + 5 * kMs;
    const std::int64_t late = kStart + 1500 * kMs;
    const Case cases[] = {
        {"all zero: no limit", {0, 0, 0}, 10, 0, false, kNever, kNever, kNever},
        {"return at once", {0xFFFFFFFFu, 0, 0}, 10, 0, true, kStart, kStart, kStart},
        {"interval only: the first byte waits without limit", {50, 0, 0}, 10, 0, false, kNever, early + 50 * kMs,
         late + 50 * kMs},
        {"wait time 1000, one byte", {1000, 10, 990}, 1, 0, false, kStart + 1000 * kMs, kStart + 1000 * kMs,
         kStart + 1000 * kMs},
        {"wait time 1000, 100 bytes: the interval cuts the total short", {1000, 10, 990}, 100, 0, false,
         kStart + 1990 * kMs, early + 1000 * kMs, kStart + 1990 * kMs},
        {"wait time 5: 10 ms per byte, no constant", {5, 10, 0}, 1, 0, false, kStart + 10 * kMs, kStart + 10 * kMs,
         kStart + 10 * kMs},
        {"multiplier only", {0, 10, 0}, 3, 0, false, kStart + 30 * kMs, kStart + 30 * kMs, kStart + 30 * kMs},
        {"constant only", {0, 0, 250}, 200, 0, false, kStart + 250 * kMs, kStart + 250 * kMs, kStart + 250 * kMs},
        {"all-ones interval with a total is not the at-once form", {0xFFFFFFFFu, 0, 100}, 4, 0, false,
         kStart + 100 * kMs, kStart + 100 * kMs, kStart + 100 * kMs},
        {"a total beyond the clock is no limit, not an overflow", {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
         std::numeric_limits<std::size_t>::max(), 0, false, kNever, kNever, kNever},
        {"largest total that fits in 32 bits per factor", {0, 0xFFFFFFFFu, 0xFFFFFFFFu}, 255, 0, false,
         kStart + (0xFFFFFFFFll * 256) * kMs, kStart + (0xFFFFFFFFll * 256) * kMs,
         kStart + (0xFFFFFFFFll * 256) * kMs},
        // A read of 100 whose first 4 came from bytes taken ahead: the gap
        // since them is the interval, not the total for the missing 96.
        {"wait time 200, 4 of 100 bytes held: the interval from the start", {200, 10, 190}, 96, 4, false,
         kStart + 200 * kMs, early + 200 * kMs, kStart + 1190 * kMs},
        {"held bytes, no interval: the total for them all", {0, 10, 190}, 96, 4, false, kStart + 1190 * kMs,
         kStart + 1190 * kMs, kStart + 1190 * kMs},
        {"held bytes, interval only: the next byte waits the interval", {50, 0, 0}, 6, 4, false, kStart + 50 * kMs,
         early + 50 * kMs, late + 50 * kMs},
        {"held bytes, no limit at all", {0, 0, 0}, 96, 4, false, kNever, kNever, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadDeadline d(c.t, c.n, kStart, c.held);
        EXPECT_EQ(d.At_Once(), c.at_once);
        EXPECT_EQ(d.Wait_Until(0, kStart), c.first);
        EXPECT_EQ(d.Wait_Until(1, early), c.after_early_byte);
        EXPECT_EQ(d.Wait_Until(7, late), c.after_late_byte);
    }
}

// The clock stands 10 ms before its largest value and the interval is 1000 ms, so a plain addition
// would overflow a signed integer. The deadline must become "no limit" instead of a time in the
// past.
TEST(ReadDeadline, IntervalNearTheEndOfTheClockSaturates) {
    const std::int64_t near_end = kNoDeadline - 10 * kMs;
    const ReadDeadline d(Timeouts{1000, 0, 0}, 5, near_end);
    // No limit for a different reason than the next check: no total is set and no byte has
    // arrived, so nothing is added at all.
    EXPECT_EQ(d.Wait_Until(0, near_end), kNever);
    EXPECT_EQ(d.Wait_Until(1, near_end), kNever);
}

// One name with its result under both mappings. Both are plain string functions, so each is tested
// on every platform.
struct NameCase {
    const char* name;
    const char* posix;  // nullptr: refused
    const char* win32;
};

// COMn becomes /dev/ttyS(n-1) for n from 1 to 256, and \\.\COMn in capitals on Windows. A full
// path is taken unchanged, but only by the mapping whose syntax it has. That is how \\.\COM300
// passes although a bare COM257 is refused.
TEST(PortName, MapsComNamesAndRefusesRelativeOnes) {
    const NameCase cases[] = {
        {"COM1", "/dev/ttyS0", "\\\\.\\COM1"},
        {"COM2", "/dev/ttyS1", "\\\\.\\COM2"},
        {"COM10", "/dev/ttyS9", "\\\\.\\COM10"},
        {"COM256", "/dev/ttyS255", "\\\\.\\COM256"},
        {"com1", "/dev/ttyS0", "\\\\.\\COM1"},  // Windows names ignore case
        {"Com3", "/dev/ttyS2", "\\\\.\\COM3"},
        {"COM0", nullptr, nullptr},
        {"COM257", nullptr, nullptr},
        {"COM1000", nullptr, nullptr},
        {"COM01", nullptr, nullptr},  // one spelling per port
        {"COM1x", nullptr, nullptr},
        {"COM-1", nullptr, nullptr},
        {"COM+1", nullptr, nullptr},
        {"COM", nullptr, nullptr},
        {" COM1", nullptr, nullptr},
        {"COM1 ", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"ttyS0", nullptr, nullptr},  // relative: would open a file of the current folder
        {"./ttyS0", nullptr, nullptr},
        {"dev/ttyS0", nullptr, nullptr},
        {"/dev/ttyUSB0", "/dev/ttyUSB0", nullptr},
        {"\\\\.\\COM300", nullptr, "\\\\.\\COM300"},
        {"\\\\server\\port", nullptr, "\\\\server\\port"},
        {"C:\\ports\\p", nullptr, "C:\\ports\\p"},
        {"C:p", nullptr, nullptr},  // relative to the drive's current folder
        {"\\COM1", nullptr, nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.name + "\"");
        char out[kDevicePathMax];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Posix_Device_Path(c.name, out, sizeof out), c.posix != nullptr);
        if (c.posix != nullptr) {
            EXPECT_STREQ(out, c.posix);
        }
        // Filled again, so the POSIX result cannot be mistaken for the Windows one.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(Win32_Device_Path(c.name, out, sizeof out), c.win32 != nullptr);
        if (c.win32 != nullptr) {
            EXPECT_STREQ(out, c.win32);
        }
    }
    char out[8];
    EXPECT_FALSE(Posix_Device_Path(nullptr, out, sizeof out));
    EXPECT_FALSE(Win32_Device_Path(nullptr, out, sizeof out));
}

// A name whose mapping does not fit is refused, never cut into another name,
// and nothing is written past the area.
TEST(PortName, ResultThatDoesNotFitIsRefused) {
    const std::string long_path = "/dev/" + std::string(300, 'x');
    char out[kDevicePathMax + 2];
    std::memset(out, '#', sizeof out);
    EXPECT_FALSE(Posix_Device_Path(long_path.c_str(), out, kDevicePathMax));
    // A refusal leaves the first byte alone, so there is no partial path that could be opened by
    // mistake.
    EXPECT_EQ(out[0], '#');
    char small[11];  // "/dev/ttyS9" fits with its zero byte, "/dev/ttyS10" does not
    std::memset(small, '#', sizeof small);
    EXPECT_TRUE(Posix_Device_Path("COM10", small, sizeof small));
    EXPECT_STREQ(small, "/dev/ttyS9");
    std::memset(small, '#', sizeof small);
    EXPECT_FALSE(Posix_Device_Path("COM11", small, sizeof small));
    EXPECT_EQ(small[0], '#');
    char win[9];
    EXPECT_FALSE(Win32_Device_Path("COM10", win, sizeof win));  // "\\.\COM10" needs 9 + 1
    // "\\.\COM9" has 8 characters and a zero byte, which fills the 9 bytes exactly.
    EXPECT_TRUE(Win32_Device_Path("COM9", win, sizeof win));
}

// A marked byte counts as a parity error if the parity count moved, if there are no counters to
// ask, or if no counter moved at all. It is put down to something else only when another counter
// moved and the parity count did not.
TEST(ParityMarks, CountersTellParityFromBreaks) {
    struct Case {
        const char* name;
        bool marks;
        bool counters;
        // In order: parity, framing and break counts, read before and after the marks were seen.
        LineCounters before, after;
        bool parity;
    };
    // The counts are compared for being different, not larger: 0xFFFFFFFF followed by 0 is one
    // more parity error on a wrapped counter.
    const Case cases[] = {
        {"no marks, no counters", false, false, {}, {}, false},
        {"no marks, parity count moved (its byte not read yet)", false, true, {0, 0, 0}, {1, 0, 0}, false},
        {"marks without counters (a pty): parity, as before", true, false, {}, {}, true},
        {"parity count moved", true, true, {3, 0, 0}, {4, 0, 0}, true},
        {"parity and break counts moved", true, true, {0, 0, 0}, {1, 0, 1}, true},
        {"only the break count moved", true, true, {2, 5, 7}, {2, 5, 8}, false},
        {"only the framing count moved", true, true, {2, 5, 7}, {2, 6, 7}, false},
        {"parity count wrapped", true, true, {0xFFFFFFFFu, 0, 0}, {0, 0, 0}, true},
        {"no count moved: the driver counts nothing, so parity", true, true, {1, 1, 1}, {1, 1, 1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Null pointers tell the function that the device offers no counters, which is not the
        // same as counters that stayed equal.
        EXPECT_EQ(Marks_Are_Parity_Errors(c.marks, c.counters ? &c.before : nullptr, c.counters ? &c.after : nullptr),
                  c.parity);
    }
}

}  // namespace
}  // namespace vek::dev
