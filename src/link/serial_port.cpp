#include "link/serial_port.h"

#include <cstring>

#include "device/device.h"
#include "link/errors.h"
#include "link/link_state.h"
#include "context/context.h"
#include "link/hooks.h"

namespace vek {
namespace {

// Frame bytes waiting to be written. Coalescing a frame into one write saves
// the peer a wake-up per byte; what goes on the wire is unchanged.
struct OutQueue {
    std::uint8_t bytes[1024];
    std::size_t count = 0;
    int single_bytes = 0;  // Send_Byte calls in the queue, for their -3
};
OutQueue& Out() { return Part<OutQueue>(); }

bool Device_Write(const std::uint8_t* bytes, std::size_t n) {
    LinkState& s = Link();
    if (s.handle == nullptr) return false;
    Trace(kTraceOut, bytes, n);
    return s.ops->write(s.handle, bytes, n);
}

void Append(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        if (Out().count == sizeof Out().bytes) Flush_Output();
        const std::size_t room = sizeof Out().bytes - Out().count;
        const std::size_t k = n < room ? n : room;
        std::memcpy(Out().bytes + Out().count, bytes, k);
        Out().count += k;
        bytes += k;
        n -= k;
    }
}

const char* Port_Path(const char* name, const dev::DeviceOps** ops) {
    const char* path = nullptr;
    *ops = dev::Select_Backend(name, &path);
    return path;
}

}  // namespace

int Store_Comm_Settings(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity) {
    LinkState& s = Link();
    if (name == nullptr || std::strlen(name) > kPortNameMax) {
        Report_Error(ERR_COMM, "Error opening COM port");
        return 0;
    }
    std::memcpy(s.settings.port_name, name, std::strlen(name) + 1);
    s.settings.baud_rate = baud;
    s.settings.data_bits = static_cast<std::uint8_t>(data_bits);
    s.settings.stop_bits = static_cast<std::uint8_t>(stop_bits);
    s.settings.parity = static_cast<std::uint8_t>(parity);
    return 1;
}

int Remot_Set_Comm(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity) {
    if (Store_Comm_Settings(name, baud, data_bits, stop_bits, parity) == 0) return 0;
    LinkState& s = Link();

    // The test open uses a handle of its own, so a port this library holds
    // stays held (and the test fails, as the device is held exclusively).
    const dev::DeviceOps* ops = nullptr;
    const char* path = Port_Path(s.settings.port_name, &ops);
    dev::Device* probe = ops->open(path);
    if (probe == nullptr) {
        Report_Error(ERR_COMM, "Error opening COM port");
        return 0;
    }
    ops->close(probe);
    return 1;
}

void Remot_Open_Comm() {
    // Bytes queued so far belong to the port held now (or to none, and then
    // fail with their -3), never to the port opened here.
    Flush_Output();
    LinkState& s = Link();
    if (s.handle != nullptr) return;
    const dev::DeviceOps* ops = nullptr;
    const char* path = Port_Path(s.settings.port_name, &ops);
    dev::Device* h = ops->open(path);
    if (h == nullptr) {
        Report_Error(ERR_COMM, "Error opening COM port");
        return;
    }
    s.handle = h;
    s.ops = ops;
    dev::LineSettings line;
    line.baud = s.settings.baud_rate;
    line.data_bits = s.settings.data_bits;
    line.parity = s.settings.parity;
    line.stop_bits = s.settings.stop_bits;
    line.parity_check = true;
    line.dtr = true;
    line.rts = true;
    const dev::ConfigureStep step = ops->configure(h, line);
    if (step != dev::ConfigureStep::Ok) {
        Report_Error(ERR_COMM, step == dev::ConfigureStep::ReadFailed ? "Error Get Comm. State" : "Error Set Comm. State");
        return;
    }
    ops->control_lines(h, true, true);
    s.port_configured = true;
    ops->delay_ms(h, 100);
}

int Remot_Close_Comm() {
    LinkState& s = Link();
    // Queued bytes go out before the port closes; with no port held they
    // fail, each single byte with its -3, as if written when sent.
    Flush_Output();
    if (s.handle != nullptr) s.ops->close(s.handle);
    s.handle = nullptr;
    s.ops = nullptr;
    s.port_configured = false;
    return 0;
}

int Wait_Time(std::uint32_t ms) {
    LinkState& s = Link();
    // Stored in both cases, so the next online handshake keeps it.
    s.wait_time = ms;
    if (!s.port_configured) return 1;
    return Set_Read_Timeouts(ms);
}

int Set_Read_Timeouts(std::uint32_t t) {
    LinkState& s = Link();
    if (!s.port_configured) {
        Report_Error(ERR_NOT_OPEN, "Error Comm. Not Open");
        return 0;
    }
    dev::Timeouts to;
    if (t == 0) {
        to = dev::Timeouts{0, 0, 0};
    } else if (t == 0xFFFFFFFFu) {
        to = dev::Timeouts{0xFFFFFFFFu, 0, 0};
    } else if (t < 10) {
        to = dev::Timeouts{t, 10, 0};
    } else {
        to = dev::Timeouts{t, 10, t - 10};
    }
    switch (s.ops->set_timeouts(s.handle, to)) {
        case dev::TimeoutsStep::Ok: break;
        case dev::TimeoutsStep::NoProperties: Report_Error(ERR_TIMEOUTS, "Error Get Comm. Properties"); return 0;
        case dev::TimeoutsStep::Unsupported: Report_Error(ERR_TIMEOUTS, "Not Support Timeouts"); return 0;
        case dev::TimeoutsStep::ReadFailed: Report_Error(ERR_TIMEOUTS, "Error Get Comm. Timeouts"); return 0;
        case dev::TimeoutsStep::ApplyFailed: Report_Error(ERR_TIMEOUTS, "Error Set Comm. Timeouts"); return 0;
    }
    return 1;
}

void Delay_Ms(std::uint32_t ms) {
    Flush_Output();
    LinkState& s = Link();
    if (s.handle != nullptr) {
        s.ops->delay_ms(s.handle, ms);
    } else {
        dev::Platform_Ops().delay_ms(nullptr, ms);
    }
}

void Send_Byte(std::uint8_t b) {
    Append(&b, 1);
    Out().single_bytes++;
}

void Queue_Bytes(const std::uint8_t* bytes, std::size_t n) { Append(bytes, n); }

void Flush_Output() {
    if (Out().count == 0) return;
    const bool ok = Device_Write(Out().bytes, Out().count);
    const int singles = Out().single_bytes;
    Out().count = 0;
    Out().single_bytes = 0;
    if (!ok) {
        for (int i = 0; i < singles; ++i) Report_Error(ERR_SEND_CHAR, "Error Send Char.");
    }
}

namespace {
// One device read; false on silence or failure (recorded as -4).
bool Read_Into(std::uint8_t* area, std::size_t n, std::size_t* got) {
    Flush_Output();
    LinkState& s = Link();
    s.timed_out = false;
    *got = 0;
    const bool ok = s.handle != nullptr && s.ops->read(s.handle, area, n, got);
    if (!ok || *got == 0) {
        *got = 0;
        Report_Error(ERR_READ_TIMEOUT, "Read Time Out");
        s.timed_out = true;
        return false;
    }
    Trace(kTraceIn, area, *got);
    unsigned errors = 0;
    if (s.ops->line_errors(s.handle, &errors) && (errors & dev::ERR_RX_PARITY) != 0) {
        s.parity_error = true;
    }
    return true;
}
}  // namespace

std::uint8_t Read_Byte() {
    std::uint8_t b = 0;
    std::size_t got = 0;
    return Read_Into(&b, 1, &got) ? b : 0;
}

int Read_Bytes(std::uint8_t* area, std::size_t n, std::size_t* got) {
    std::size_t count = 0;
    const bool ok = Read_Into(area, n, &count);
    area[n] = 0;
    if (got != nullptr) *got = count;
    return ok ? 1 : 0;
}

namespace {
// The open port's time-outs, to put back after a read under others.
bool Saved_Timeouts(dev::Timeouts* saved) {
    LinkState& s = Link();
    return s.port_configured && s.ops->get_timeouts(s.handle, saved);
}
void Restore_Timeouts(const dev::Timeouts& saved) { Link().ops->set_timeouts(Link().handle, saved); }

// No total time-out: the first byte is awaited without limit, unless the
// interval holds the "return at once" value.
bool Unlimited(const dev::Timeouts& t) {
    return t.total_multiplier == 0 && t.total_constant == 0 && t.interval != 0xFFFFFFFFu;
}
}  // namespace

std::uint8_t Read_Byte_Bounded(std::uint32_t max_ms) {
    dev::Timeouts saved;
    const bool bounded = Saved_Timeouts(&saved) && Unlimited(saved) && Set_Read_Timeouts(max_ms) != 0;
    const std::uint8_t b = Read_Byte();
    if (bounded) Restore_Timeouts(saved);
    return b;
}

void Drain_Input(std::uint32_t max_ms) {
    Flush_Output();
    dev::Timeouts saved;
    if (!Saved_Timeouts(&saved)) return;
    LinkState& s = Link();
    // Ends soon after the last byte, or after max_ms when none comes.
    if (s.ops->set_timeouts(s.handle, dev::Timeouts{20, 0, max_ms}) != dev::TimeoutsStep::Ok) return;
    std::uint8_t junk[64];
    std::size_t got = 0;
    if (s.ops->read(s.handle, junk, sizeof junk, &got)) Trace(kTraceIn, junk, got);
    Restore_Timeouts(saved);
}

int Write_Bytes(const std::uint8_t* bytes, std::size_t n) {
    Flush_Output();
    return Device_Write(bytes, n) ? 1 : 0;
}

int Write_Paced(const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        Delay_Ms(25);
        if (!Device_Write(bytes + i, 1)) return 0;
    }
    return 1;
}

}  // namespace vek
