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
// means "return at once"; all zero means "no limit".
struct Timeouts {
    std::uint32_t interval = 0;
    std::uint32_t total_multiplier = 0;
    std::uint32_t total_constant = 0;
};

inline constexpr unsigned CAP_INTERVAL_TIMEOUTS = 0x1;
inline constexpr unsigned CAP_TOTAL_TIMEOUTS = 0x2;

inline constexpr unsigned ERR_RX_PARITY = 0x4;  // a byte arrived with a parity error
inline constexpr unsigned ERR_FRAMING = 0x8;
inline constexpr unsigned ERR_OVERRUN = 0x2;

struct Device;  // backend-specific

struct DeviceOps {
    const char* name;
    // Opens exclusively; nullptr when the device is missing or held.
    Device* (*open)(const char* path);
    void (*close)(Device*);
    // "Get Comm. State": reads the current settings (and makes the port ours).
    bool (*get_state)(Device*, LineSettings*);
    // "Set Comm. State": applies the settings.
    bool (*set_state)(Device*, const LineSettings&);
    void (*raise_dtr)(Device*);
    void (*raise_rts)(Device*);
    bool (*get_caps)(Device*, unsigned* caps);
    bool (*get_timeouts)(Device*, Timeouts*);
    bool (*set_timeouts)(Device*, const Timeouts&);
    // Reads up to n bytes under the time-outs; false when the read failed
    // (the device is gone). *got receives the count, possibly 0 on time-out.
    bool (*read)(Device*, std::uint8_t* buf, std::size_t n, std::size_t* got);
    bool (*write)(Device*, const std::uint8_t* buf, std::size_t n);
    // Reports and resets the accumulated line errors (ERR_* bits).
    bool (*clear_errors)(Device*, unsigned* errors);
    // Waits ms milliseconds: the settle time after opening and the gaps of a
    // paced write. A memory device records it instead of waiting.
    void (*delay_ms)(Device*, std::uint32_t ms);
};

// A backend reachable by a name prefix (the memory device in tests).
void Register_Backend(const char* prefix, const DeviceOps* ops);
// Backend for a port name; *path receives the name to pass to open.
const DeviceOps* Select_Backend(const char* port_name, const char** path);

// The platform's own serial ports.
const DeviceOps& Platform_Ops();

}  // namespace vek::dev
