// In-memory serial device for tests. Opened through the port name "mem:".
// The bytes the terminal sends are queued in advance (or produced by a peer
// that sees every host write); every host write, read and delay is logged, so
// a test can assert the exact conversation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/parity_marks.h"

namespace vek::mem {

// How a byte reached the port: plainly, or flagged by the line's error
// marking. A parity error and a break look alike in the marking; only a
// port with error counters tells them apart.
enum class Mark { None, Parity, Break };

struct InByte {
    std::uint8_t value = 0;
    Mark mark = Mark::None;
    bool silence = false;  // a marker: the read that reaches it times out
};

// Ready, Arrived: bytes handed over by take_ready, by take_arrived, without
// a wait.
enum class EventKind { Write, Read, Delay, Timeout, Ready, Arrived };
struct Event {
    EventKind kind;
    std::vector<std::uint8_t> bytes;  // Write/Read
    std::uint32_t ms = 0;             // Delay
    std::uint8_t parity = 0;          // parity the port was set to at the time
    dev::Timeouts timeouts{};         // Read/Timeout: the time-outs the read ran under
    // Timeout, or a Read that ended at a silence marker: how long the read
    // would have waited there by its time-outs, counted from its start
    // (every byte it took arrived at once). kWaitsForever when nothing
    // limits it; 0 otherwise.
    std::uint64_t waited_ms = 0;
};
inline constexpr std::uint64_t kWaitsForever = ~std::uint64_t{0};

class MemoryDevice;

// Something on the far end that answers what the host writes.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void On_Host_Bytes(const std::uint8_t* bytes, std::size_t n, MemoryDevice& dev) = 0;
    // Before each host read: a peer that answers only after a quiet line
    // (the end of a frame without terminator) answers now.
    virtual void On_Host_Read(MemoryDevice& dev) { (void)dev; }
};

class MemoryDevice {
public:
    // What the terminal sends.
    void Push(std::uint8_t b) { input_.push_back(InByte{b, Mark::None, false}); }
    void Push(std::initializer_list<std::uint8_t> bytes);
    void Push(const std::string& text);
    void Push_Bytes(const std::uint8_t* p, std::size_t n);
    void Push_Parity_Error(std::uint8_t b) { input_.push_back(InByte{b, Mark::Parity, false}); }
    // A break (or framing error) on the line: a marked zero byte.
    void Push_Break() { input_.push_back(InByte{0, Mark::Break, false}); }
    void Push_Silence() { input_.push_back(InByte{0, Mark::None, true}); }
    std::size_t Pending() const { return input_.size(); }

    // Everything the host wrote, in order.
    const std::vector<std::uint8_t>& Written() const { return written_; }
    void Clear_Written() { written_.clear(); }
    const std::vector<Event>& Events() const { return events_; }

    void Set_Peer(Peer* peer) { peer_ = peer; }

    // Failure knobs, one per step that the link reports apart.
    bool fail_open = false;
    // Off: behaves as a raw network port, which cannot carry parity.
    bool carries_parity = true;
    // The connect time-out the last open was given.
    std::uint32_t connect_ms = 0;
    bool fail_read_settings = false;   // configure: reading the port's settings
    bool fail_apply_settings = false;  // configure: applying them
    bool fail_properties = false;      // set_timeouts: the port's capabilities
    bool no_interval_timeouts = false; // set_timeouts: capabilities lack interval time-outs
    bool fail_read_timeouts = false;   // get_timeouts, and that step of set_timeouts
    bool fail_apply_timeouts = false;  // set_timeouts: applying them
    bool fail_read = false;
    // A port whose driver counts parity errors and breaks apart (a real
    // UART); without, every mark counts as a parity error.
    bool has_counters = false;
    // On: take_ready hands over the bytes up to the next silence marker as
    // already received. Off (the default) it hands over none, since bytes
    // pushed ahead of time stand for answers still to come: every read
    // then goes through Read.
    bool offers_ready = false;
    // On: take_arrived hands over the bytes up to the next silence marker,
    // as a driver that keeps its bytes does for a system call (the Windows
    // backend's). Off (the default): none.
    bool offers_arrived = false;
    // The write with this 0-based index fails (counted over all writes); -1: none.
    long fail_write_index = -1;

    // What the host configured.
    bool is_open = false;
    int open_count = 0;
    dev::LineSettings settings{};
    // Every set of line settings applied, in order (one per configured open).
    std::vector<dev::LineSettings> applied;
    dev::Timeouts timeouts{};
    bool dtr = false;
    bool rts = false;
    int input_flushes = 0;
    std::string opened_path;

    // Called by the backend.
    // held: as for DeviceOps::read.
    bool Read(std::uint8_t* buf, std::size_t n, std::size_t* got, std::size_t held = 0);
    // The bytes up to the next silence marker count as already received.
    std::size_t Take_Ready(std::uint8_t* buf, std::size_t n);
    std::size_t Take_Arrived(std::uint8_t* buf, std::size_t n);
    bool Write(const std::uint8_t* buf, std::size_t n);
    unsigned Take_Errors();
    void Flush_Input();
    void Log_Delay(std::uint32_t ms) { events_.push_back(Event{EventKind::Delay, {}, ms, settings.parity, {}}); }

    void Reset();

private:
    std::size_t Take_Before_Silence(std::uint8_t* buf, std::size_t n, EventKind kind);

    std::deque<InByte> input_;
    std::vector<std::uint8_t> written_;
    std::vector<Event> events_;
    Peer* peer_ = nullptr;
    long write_count_ = 0;
    bool marks_ = false;
    dev::LineCounters counters_{};
    dev::LineCounters counters_seen_{};
};

// The process-wide memory device, registered under "mem:" by Install().
MemoryDevice& Device();
void Install();

}  // namespace vek::mem
