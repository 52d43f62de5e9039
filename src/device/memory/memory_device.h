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

namespace vek::mem {

struct InByte {
    std::uint8_t value = 0;
    bool parity_error = false;
    bool silence = false;  // a marker: the read that reaches it times out
};

enum class EventKind { Write, Read, Delay, Timeout };
struct Event {
    EventKind kind;
    std::vector<std::uint8_t> bytes;  // Write/Read
    std::uint32_t ms = 0;             // Delay
};

class MemoryDevice;

// Something on the far end that answers what the host writes.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void On_Host_Bytes(const std::uint8_t* bytes, std::size_t n, MemoryDevice& dev) = 0;
};

class MemoryDevice {
public:
    // What the terminal sends.
    void Push(std::uint8_t b) { input_.push_back(InByte{b, false, false}); }
    void Push(std::initializer_list<std::uint8_t> bytes);
    void Push(const std::string& text);
    void Push_Bytes(const std::uint8_t* p, std::size_t n);
    void Push_Parity_Error(std::uint8_t b) { input_.push_back(InByte{b, true, false}); }
    void Push_Silence() { input_.push_back(InByte{0, false, true}); }
    std::size_t Pending() const { return input_.size(); }

    // Everything the host wrote, in order.
    const std::vector<std::uint8_t>& Written() const { return written_; }
    void Clear_Written() { written_.clear(); }
    const std::vector<Event>& Events() const { return events_; }

    void Set_Peer(Peer* peer) { peer_ = peer; }

    // Failure knobs, each for the next open.
    bool fail_open = false;
    bool fail_get_state = false;
    bool fail_set_state = false;
    bool fail_get_caps = false;
    bool no_interval_timeouts = false;
    bool fail_get_timeouts = false;
    bool fail_set_timeouts = false;
    bool fail_read = false;
    // The write with this 0-based index fails (counted over all writes); -1: none.
    long fail_write_index = -1;

    // What the host configured.
    bool is_open = false;
    int open_count = 0;
    dev::LineSettings settings{};
    dev::Timeouts timeouts{};
    bool dtr = false;
    bool rts = false;
    std::string opened_path;

    // Called by the backend.
    bool Read(std::uint8_t* buf, std::size_t n, std::size_t* got);
    bool Write(const std::uint8_t* buf, std::size_t n);
    unsigned Take_Errors();
    void Log_Delay(std::uint32_t ms) { events_.push_back(Event{EventKind::Delay, {}, ms}); }

    void Reset();

private:
    std::deque<InByte> input_;
    std::vector<std::uint8_t> written_;
    std::vector<Event> events_;
    Peer* peer_ = nullptr;
    long write_count_ = 0;
    unsigned errors_ = 0;
};

// The process-wide memory device, registered under "mem:" by Install().
MemoryDevice& Device();
void Install();

}  // namespace vek::mem
