// The serial device interface: the only place where the link layer meets an
// operating system. A backend is a const table of operations, chosen at open
// time from the port name. Everything is synchronous.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek::dev {

// Line settings as the host configures them; codes as in the C API.
struct LineSettings {
    std::uint32_t baud = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two
    std::uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    bool parity_check = true;
    bool dtr = true;
    bool rts = true;
};

// Read time-outs with the meaning of the Win32 COMMTIMEOUTS fields:
// total = multiplier * n + constant; interval = longest gap between two
// bytes once the first has arrived; interval all ones with both totals 0
// means "return at once"; all zero means "no limit". Backends that keep
// them in user space turn them into deadlines with dev::ReadDeadline.
struct Timeouts {
    std::uint32_t interval = 0;
    std::uint32_t total_multiplier = 0;
    std::uint32_t total_constant = 0;
};

// Line errors a read can leave behind (bits of line_errors).
inline constexpr unsigned ERR_OVERRUN = 0x2;
inline constexpr unsigned ERR_RX_PARITY = 0x4;  // a byte arrived with a parity error
inline constexpr unsigned ERR_FRAMING = 0x8;

// The step of configure that failed; the link reports each in its own words.
enum class ConfigureStep { Ok, ReadFailed, ApplyFailed };

// The step of set_timeouts that failed.
enum class TimeoutsStep {
    Ok,
    NoProperties,  // the port's capabilities could not be read
    Unsupported,   // the port cannot keep interval and total read time-outs
    ReadFailed,    // the time-outs in force could not be read
    ApplyFailed,
};

// Backend-specific. Each backend that can share a build with another (the
// network ports beside the serial ones) gives its handle type a name of its
// own and casts at the table, so no class has two definitions in a program.
struct Device;

// Every failing operation keeps the system's reason (dev::Keep_System_Error).
struct DeviceOps {
    const char* name;
    // Opens the device for this library alone, with its input flushed and
    // its settings saved for close; nullptr when it is missing, held by
    // another program, or the name is refused. A network device gives up
    // connecting after connect_ms; a local port opens at once and ignores it.
    Device* (*open)(const char* path, std::uint32_t connect_ms);
    // Puts back the settings found at open and lets the device go.
    void (*close)(Device*);
    // Reads the port's line settings, sets the fields of LineSettings on
    // them (every other field keeps what the port reported) and applies them.
    ConfigureStep (*configure)(Device*, const LineSettings&);
    // Sets DTR, then RTS, on or off; best effort (a pseudo-terminal has no
    // modem lines).
    void (*control_lines)(Device*, bool dtr, bool rts);
    // The read time-outs in force.
    bool (*get_timeouts)(Device*, Timeouts*);
    // Checks that the port keeps both kinds of read time-out, reads the
    // ones in force, then applies t. Writes have no time-out.
    TimeoutsStep (*set_timeouts)(Device*, const Timeouts& t);
    // Reads up to n bytes under the time-outs; false when the read failed
    // (the device is gone). *got receives the count, possibly 0 on time-out.
    // `held`: bytes of the same read that the link already handed out from
    // what take_ready or take_arrived gave it (0 for a backend with neither). The
    // time-outs treat them as received at the start of this call: the total
    // counts held + n bytes and the interval runs at once.
    bool (*read)(Device*, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t* got);
    // Optional (nullptr: read serves). read for the rest of a block whose
    // start has just arrived, with `then` bytes the caller asks for right
    // after it (the block's checksum). Where the configured speed paces the
    // bytes (a serial line), they cannot arrive before their line time: the
    // backend sleeps through it instead of waking for every few bytes, and
    // never past the deadlines of the time-outs.
    bool (*read_rest)(Device*, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t then,
                      std::size_t* got);
    bool (*write)(Device*, const std::uint8_t* buf, std::size_t n);
    // Drops whatever has arrived and not been read.
    bool (*flush_input)(Device*);
    // Reports the line errors (ERR_* bits) since the last call and forgets
    // them.
    bool (*line_errors)(Device*, unsigned* errors);
    // Waits ms milliseconds: the settle time after opening and the gaps of a
    // paced write. A memory device records it instead of waiting; the
    // platform's own waits without a device.
    void (*delay_ms)(Device*, std::uint32_t ms);
    // Whether the bytes written go out with the parity configured: false
    // for a raw network port, which carries data bytes only.
    bool (*carries_parity)(Device*);
    // Optional (nullptr: not offered). Hands over up to n bytes that have
    // already been received and decoded, without waiting and without a
    // system call; 0 when none. Stops after a byte that arrived marked with
    // a line error, so a line_errors call right after it concerns the last
    // byte handed over only.
    std::size_t (*take_ready)(Device*, std::uint8_t* buf, std::size_t n);
    // Optional (nullptr: not offered). take_ready for a driver that keeps
    // what has arrived (so taking it costs a system call): hands over up to
    // n bytes already received, without waiting, with the same stop after a
    // marked byte. The link asks only while it reads a text reply, whose end
    // it cannot know before it sees it and which no counted read follows
    // before the host answers it: no later read finds part of its count
    // taken, so the time-outs of every read stay the driver's own.
    std::size_t (*take_arrived)(Device*, std::uint8_t* buf, std::size_t n);
};

// A backend reachable by a name prefix (the memory device in tests). The
// registry is the process's, shared by every context; Reset_Library
// empties it.
void Register_Backend(const char* prefix, const DeviceOps* ops);
// Backend for a port name; *path receives the name to pass to open.
const DeviceOps* Select_Backend(const char* port_name, const char** path);

// The platform's own serial ports.
const DeviceOps& Platform_Ops();

// Ports on a network device server: "socket://HOST:PORT" (raw bytes) and
// "rfc2217://HOST:PORT" (Telnet with the COM port option). Chosen by these
// prefixes; open receives the whole name.
inline constexpr const char kRawNetPrefix[] = "socket://";
inline constexpr const char kRfc2217Prefix[] = "rfc2217://";
const DeviceOps& Net_Ops();

}  // namespace vek::dev
