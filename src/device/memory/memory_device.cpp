#include "device/memory/memory_device.h"

#include <cstring>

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

bool MemoryDevice::Read(std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    if (fail_read) return false;
    // A silence marker ends the read; a read that starts on one consumes it.
    if (!input_.empty() && input_.front().silence) {
        input_.pop_front();
        events_.push_back(Event{EventKind::Timeout, {}, 0});
        return true;
    }
    std::vector<std::uint8_t> taken;
    while (*got < n && !input_.empty() && !input_.front().silence) {
        const InByte in = input_.front();
        input_.pop_front();
        if (in.parity_error) errors_ |= dev::ERR_RX_PARITY;
        buf[(*got)++] = in.value;
        taken.push_back(in.value);
    }
    events_.push_back(Event{taken.empty() ? EventKind::Timeout : EventKind::Read, std::move(taken), 0});
    return true;
}

bool MemoryDevice::Write(const std::uint8_t* buf, std::size_t n) {
    const long index = write_count_++;
    if (index == fail_write_index) return false;
    written_.insert(written_.end(), buf, buf + n);
    events_.push_back(Event{EventKind::Write, std::vector<std::uint8_t>(buf, buf + n), 0});
    if (peer_ != nullptr) peer_->On_Host_Bytes(buf, n, *this);
    return true;
}

unsigned MemoryDevice::Take_Errors() {
    const unsigned e = errors_;
    errors_ = 0;
    return e;
}

void MemoryDevice::Reset() {
    *this = MemoryDevice{};
}

namespace {

struct MemHandle {};  // the memory device is a singleton; the handle only marks it open
MemHandle g_handle;

MemoryDevice& Mem(dev::Device*) { return vek::mem::Device(); }

dev::Device* Open(const char* path) {
    MemoryDevice& d = vek::mem::Device();
    if (d.fail_open || d.is_open) return nullptr;  // held exclusively, like a real port
    d.is_open = true;
    d.open_count++;
    d.opened_path = path;
    return reinterpret_cast<dev::Device*>(&g_handle);
}
void Close(dev::Device* h) { Mem(h).is_open = false; }
bool Get_State(dev::Device* h, dev::LineSettings* s) {
    if (Mem(h).fail_get_state) return false;
    *s = Mem(h).settings;
    return true;
}
bool Set_State(dev::Device* h, const dev::LineSettings& s) {
    if (Mem(h).fail_set_state) return false;
    Mem(h).settings = s;
    return true;
}
void Raise_Dtr(dev::Device* h) { Mem(h).dtr = true; }
void Raise_Rts(dev::Device* h) { Mem(h).rts = true; }
bool Get_Caps(dev::Device* h, unsigned* caps) {
    if (Mem(h).fail_get_caps) return false;
    *caps = dev::CAP_TOTAL_TIMEOUTS | (Mem(h).no_interval_timeouts ? 0u : dev::CAP_INTERVAL_TIMEOUTS);
    return true;
}
bool Get_Timeouts(dev::Device* h, dev::Timeouts* t) {
    if (Mem(h).fail_get_timeouts) return false;
    *t = Mem(h).timeouts;
    return true;
}
bool Set_Timeouts(dev::Device* h, const dev::Timeouts& t) {
    if (Mem(h).fail_set_timeouts) return false;
    Mem(h).timeouts = t;
    return true;
}
bool Read(dev::Device* h, std::uint8_t* buf, std::size_t n, std::size_t* got) { return Mem(h).Read(buf, n, got); }
bool Write(dev::Device* h, const std::uint8_t* buf, std::size_t n) { return Mem(h).Write(buf, n); }
bool Clear_Errors(dev::Device* h, unsigned* errors) {
    *errors = Mem(h).Take_Errors();
    return true;
}
void Delay(dev::Device* h, std::uint32_t ms) { Mem(h).Log_Delay(ms); }

const dev::DeviceOps kOps = {"memory", Open, Close, Get_State, Set_State, Raise_Dtr, Raise_Rts,
                             Get_Caps, Get_Timeouts, Set_Timeouts, Read, Write, Clear_Errors, Delay};

}  // namespace

MemoryDevice& Device() {
    static MemoryDevice device;
    return device;
}

void Install() { dev::Register_Backend("mem:", &kOps); }

}  // namespace vek::mem
