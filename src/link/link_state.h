// The record of the one terminal link: port settings, the open port, the
// conversation flags and the last error. Private to link/: everything above
// uses the named operations of link/link.h.
#pragma once
#include <cstdint>
#include <vector>

#include "context/context.h"

#include "device/device.h"
#include "device/read_deadline.h"

namespace vek {

// Longest port name kept; longer names are refused, never cut into the name
// of a different device.
inline constexpr std::size_t kPortNameMax = 255;

struct PortSettings {
    char port_name[kPortNameMax + 1] = "COM1";
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 0;
    std::uint8_t parity = 0;
};

// Bytes the device had already received when a read got what it asked for,
// taken in one call and handed to the following reads without a device call
// each (a text reply is read a byte at a time). They were traced when taken.
struct InputAhead {
    std::uint8_t bytes[256];
    std::uint16_t pos = 0;
    std::uint16_t len = 0;
    // The last byte taken arrived with a parity error: reported when it is
    // handed out, as if read then.
    bool last_marked = false;

    bool Empty() const { return pos == len; }
    void Drop() { pos = len = 0; last_marked = false; }
};

// Frame bytes waiting to be written. Coalescing a frame into one write saves
// the peer a wake-up per byte; what goes on the wire is unchanged. A frame is
// queued whole, whatever its length, and goes out in one write: a write
// that fails can then only cut its end off, never leave a hole in it.
struct OutQueue {
    std::vector<std::uint8_t> bytes;
    int single_bytes = 0;  // Send_Byte calls in the queue, for their -3
};

struct LinkState {
    PortSettings settings;
    bool debug = false;
    std::int32_t last_error = 0;
    // Configured and usable: set once open, settings and control lines
    // succeeded. A device can be held (handle set) without this.
    bool port_configured = false;
    dev::Device* handle = nullptr;        // held device, or none
    const dev::DeviceOps* ops = nullptr;  // backend of the held device
    std::uint32_t wait_time = 1000;
    bool timed_out = false;
    bool parity_error = false;
    bool online = false;
    // Belongs to the held device: dropped whenever it is opened, closed or
    // its input drained.
    InputAhead ahead;
    // The bound of a run of reads (Begin_Read_Span): no read waits past
    // span_until (monotonic ns; kNoDeadline: none), under the time-outs
    // span_timeouts that were in force when it began.
    std::int64_t span_until = dev::kNoDeadline;
    dev::Timeouts span_timeouts{};
    OutQueue out;

    LinkState() = default;
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;
    // A reset of the library lets go of a held port.
    ~LinkState() {
        if (handle != nullptr && ops != nullptr) ops->close(handle);
    }
};

// Inline: looked up on every byte read.
inline LinkState& Link() { return Part<LinkState>(); }

}  // namespace vek
