#include "device/memory/memory_device.h"

#include <cstring>

#include "device/clock.h"
#include "device/read_deadline.h"

namespace vek::mem {

void MemoryDevice::Push(std::initializer_list<std::uint8_t> bytes) {
    for (auto b : bytes) Push(b);
}

void MemoryDevice::Push(const std::string& text) {
    Push_Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void MemoryDevice::Push_Bytes(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) Push(p[i]);
}

namespace {
// The time a read of n bytes (held of them handed out before it) that took
// `got` at its start waits at a silence, by the time-out rule.
std::uint64_t Wait_At_Silence(const dev::Timeouts& t, std::size_t n, std::size_t held, std::size_t got) {
    const dev::ReadDeadline rule(t, n, 0, held);
    const std::int64_t until = rule.Wait_Until(got, 0);
    return until == dev::kNoDeadline ? kWaitsForever : static_cast<std::uint64_t>(until / dev::kNsPerMs);
}
}  // namespace

bool MemoryDevice::Read(std::uint8_t* buf, std::size_t n, std::size_t* got, std::size_t held) {
    *got = 0;
    if (peer_ != nullptr) peer_->On_Host_Read(*this);
    if (fail_read) return false;
    // A silence marker ends the read; a read that starts on one consumes it.
    if (!input_.empty() && input_.front().silence) {
        input_.pop_front();
        Event e{EventKind::Timeout, {}, 0, settings.parity, timeouts};
        e.waited_ms = Wait_At_Silence(timeouts, n, held, 0);
        events_.push_back(std::move(e));
        return true;
    }
    std::vector<std::uint8_t> taken;
    while (*got < n && !input_.empty() && !input_.front().silence) {
        const InByte in = input_.front();
        input_.pop_front();
        if (in.mark != Mark::None) {
            marks_ = true;
            (in.mark == Mark::Parity ? counters_.parity : counters_.brk)++;
        }
        buf[(*got)++] = in.value;
        taken.push_back(in.value);
    }
    Event e{taken.empty() ? EventKind::Timeout : EventKind::Read, std::move(taken), 0, settings.parity, timeouts};
    if (*got < n) e.waited_ms = Wait_At_Silence(timeouts, n, held, *got);
    events_.push_back(std::move(e));
    return true;
}

std::size_t MemoryDevice::Take_Ready(std::uint8_t* buf, std::size_t n) {
    return offers_ready ? Take_Before_Silence(buf, n, EventKind::Ready) : 0;
}

std::size_t MemoryDevice::Take_Arrived(std::uint8_t* buf, std::size_t n) {
    return offers_arrived ? Take_Before_Silence(buf, n, EventKind::Arrived) : 0;
}

std::size_t MemoryDevice::Take_Before_Silence(std::uint8_t* buf, std::size_t n, EventKind kind) {
    std::size_t got = 0;
    if (fail_read) return 0;
    while (got < n && !input_.empty() && !input_.front().silence) {
        const InByte in = input_.front();
        input_.pop_front();
        buf[got++] = in.value;
        if (in.mark != Mark::None) {
            marks_ = true;
            (in.mark == Mark::Parity ? counters_.parity : counters_.brk)++;
            break;
        }
    }
    if (got > 0) events_.push_back(Event{kind, std::vector<std::uint8_t>(buf, buf + got), 0, settings.parity, timeouts});
    return got;
}

bool MemoryDevice::Write(const std::uint8_t* buf, std::size_t n) {
    // A refused write uses up its index as well: with fail_write_index = 2 the third write fails
    // and the fourth passes. The refused bytes reach neither the logs nor the peer.
    const long index = write_count_++;
    if (index == fail_write_index) return false;
    written_.insert(written_.end(), buf, buf + n);
    events_.push_back(Event{EventKind::Write, std::vector<std::uint8_t>(buf, buf + n), 0, settings.parity, {}});
    if (peer_ != nullptr) peer_->On_Host_Bytes(buf, n, *this);
    return true;
}

// The same decision as a real port's, on the counts this port keeps.
unsigned MemoryDevice::Take_Errors() {
    const bool parity = dev::Marks_Are_Parity_Errors(marks_, has_counters ? &counters_seen_ : nullptr,
                                                     has_counters ? &counters_ : nullptr);
    marks_ = false;
    // Clearing the flag and moving the snapshot together means a mark is weighed in one call only.
    counters_seen_ = counters_;
    return parity ? dev::ERR_RX_PARITY : 0u;
}

void MemoryDevice::Flush_Input() {
    input_flushes++;
    marks_ = false;
    counters_seen_ = counters_;
    // What the terminal was to send is queued ahead of time, not "arrived":
    // a flush does not drop it.
}

// The peer pointer, failure knobs, open flag, logs and write count all return to their defaults,
// so a peer must be set again afterwards. The object keeps its address, so references to it stay
// valid.
void MemoryDevice::Reset() {
    *this = MemoryDevice{};
}

namespace {

struct MemHandle {};  // the memory device is a singleton; the handle only marks it open
MemHandle g_handle;

MemoryDevice& Mem(dev::Device*) { return vek::mem::Device(); }

dev::Device* Open(const char* path, std::uint32_t connect_ms) {
    MemoryDevice& d = vek::mem::Device();
    d.connect_ms = connect_ms;
    if (d.fail_open || d.is_open) return nullptr;  // held exclusively, like a real port
    d.is_open = true;
    d.open_count++;
    d.opened_path = path;
    d.Flush_Input();
    return reinterpret_cast<dev::Device*>(&g_handle);
}
void Close(dev::Device* h) { Mem(h).is_open = false; }
dev::ConfigureStep Configure(dev::Device* h, const dev::LineSettings& s) {
    if (Mem(h).fail_read_settings) return dev::ConfigureStep::ReadFailed;
    if (Mem(h).fail_apply_settings) return dev::ConfigureStep::ApplyFailed;
    Mem(h).settings = s;
    Mem(h).applied.push_back(s);
    return dev::ConfigureStep::Ok;
}
void Control_Lines(dev::Device* h, bool dtr, bool rts) {
    Mem(h).dtr = dtr;
    Mem(h).rts = rts;
}
bool Get_Timeouts(dev::Device* h, dev::Timeouts* t) {
    if (Mem(h).fail_read_timeouts) return false;
    *t = Mem(h).timeouts;
    return true;
}
dev::TimeoutsStep Set_Timeouts(dev::Device* h, const dev::Timeouts& t) {
    MemoryDevice& d = Mem(h);
    if (d.fail_properties) return dev::TimeoutsStep::NoProperties;
    if (d.no_interval_timeouts) return dev::TimeoutsStep::Unsupported;
    if (d.fail_read_timeouts) return dev::TimeoutsStep::ReadFailed;
    if (d.fail_apply_timeouts) return dev::TimeoutsStep::ApplyFailed;
    d.timeouts = t;
    return dev::TimeoutsStep::Ok;
}
bool Read(dev::Device* h, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t* got) {
    return Mem(h).Read(buf, n, got, held);
}
bool Write(dev::Device* h, const std::uint8_t* buf, std::size_t n) { return Mem(h).Write(buf, n); }
bool Flush_Input(dev::Device* h) {
    Mem(h).Flush_Input();
    return true;
}
bool Line_Errors(dev::Device* h, unsigned* errors) {
    *errors = Mem(h).Take_Errors();
    return true;
}
void Delay(dev::Device* h, std::uint32_t ms) { Mem(h).Log_Delay(ms); }
std::size_t Take_Ready(dev::Device* h, std::uint8_t* buf, std::size_t n) { return Mem(h).Take_Ready(buf, n); }
std::size_t Take_Arrived(dev::Device* h, std::uint8_t* buf, std::size_t n) { return Mem(h).Take_Arrived(buf, n); }

bool Carries_Parity(dev::Device*) { return vek::mem::Device().carries_parity; }

const dev::DeviceOps kOps = {
    .name = "memory",
    .open = Open,
    .close = Close,
    .configure = Configure,
    .control_lines = Control_Lines,
    .get_timeouts = Get_Timeouts,
    .set_timeouts = Set_Timeouts,
    .read = Read,
    // The memory device holds its bytes already; nothing to sleep through.
    .read_rest = nullptr,
    .write = Write,
    .flush_input = Flush_Input,
    .line_errors = Line_Errors,
    .delay_ms = Delay,
    .carries_parity = Carries_Parity,
    .take_ready = Take_Ready,
    .take_arrived = Take_Arrived,
};

}  // namespace

MemoryDevice& Device() {
    static MemoryDevice device;
    return device;
}

void Install() { dev::Register_Backend("mem:", &kOps); }

}  // namespace vek::mem
