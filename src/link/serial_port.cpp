#include "link/serial_port.h"

#include <cstring>
#include <vector>

#include "device/clock.h"
#include "device/device.h"
#include "device/system_error.h"
#include "link/errors.h"
#include "link/link_state.h"
#include "context/context.h"
#include "link/hooks.h"

namespace vek {
namespace {

OutQueue& Out() { return Link().out; }

bool Device_Write(const std::uint8_t* bytes, std::size_t n) {
    LinkState& s = Link();
    if (s.handle == nullptr) return false;
    Trace(kTraceOut, bytes, n);
    return s.ops->write(s.handle, bytes, n);
}

void Append(const std::uint8_t* bytes, std::size_t n) { Out().bytes.insert(Out().bytes.end(), bytes, bytes + n); }

// The settings as the C API passes them must fit the 8-bit fields they are
// kept in; cutting 258 to 2 would apply a setting nobody asked for.
bool Fits_Byte(int v) { return v >= 0 && v <= 0xFF; }

// A network port connects within the wait time, but never waits longer
// than kConnectMaxMs: a wait time of 0 (reads without limit) or all ones
// (reads at once) still gives a server that is slow to answer its chance.
constexpr std::uint32_t kConnectMaxMs = 5000;
std::uint32_t Connect_Ms(std::uint32_t wait_time) {
    return wait_time == 0 || wait_time > kConnectMaxMs ? kConnectMaxMs : wait_time;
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
        // Refused before any system call; the host's reason is the system's
        // own for a name it cannot take, not what an earlier call left.
        dev::Keep_Refused_Name_Error();
        Report_Error(ERR_COMM, "Error opening COM port");
        return 0;
    }
    if (!Fits_Byte(data_bits) || !Fits_Byte(stop_bits) || !Fits_Byte(parity)) {
        Report_Error(ERR_COMM, "Error Set Comm. State");
        return 0;
    }
    std::memcpy(s.settings.port_name, name, std::strlen(name) + 1);
    s.settings.baud_rate = baud;
    s.settings.data_bits = static_cast<std::uint8_t>(data_bits);
    s.settings.stop_bits = static_cast<std::uint8_t>(stop_bits);
    s.settings.parity = static_cast<std::uint8_t>(parity);
    return 1;
}

int Set_Comm(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity) {
    if (Store_Comm_Settings(name, baud, data_bits, stop_bits, parity) == 0) return 0;
    LinkState& s = Link();

    // The test open uses a handle of its own, so a port this library holds
    // stays held (and the test fails, as the device is held exclusively).
    const dev::DeviceOps* ops = nullptr;
    const char* path = Port_Path(s.settings.port_name, &ops);
    dev::Device* probe = ops->open(path, Connect_Ms(s.wait_time));
    if (probe == nullptr) {
        Report_Error(ERR_COMM, "Error opening COM port");
        return 0;
    }
    ops->close(probe);
    return 1;
}

namespace {

void Open_Device(bool apply_read_timeouts) {
    // Bytes queued so far belong to the port held now (or to none, and then
    // fail with their -3), never to the port opened here.
    Flush_Output();
    LinkState& s = Link();
    if (s.handle != nullptr) return;
    s.ahead.Drop();
    const dev::DeviceOps* ops = nullptr;
    const char* path = Port_Path(s.settings.port_name, &ops);
    dev::Device* h = ops->open(path, Connect_Ms(s.wait_time));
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
    // No line runs at 0 baud; some drivers would take it and hang up the line.
    const dev::ConfigureStep step = line.baud == 0 ? dev::ConfigureStep::ApplyFailed : ops->configure(h, line);
    if (step != dev::ConfigureStep::Ok) {
        Report_Error(ERR_COMM, step == dev::ConfigureStep::ReadFailed ? "Error Get Comm. State" : "Error Set Comm. State");
        return;
    }
    ops->control_lines(h, true, true);
    s.port_configured = true;
    // Every read is bounded from here on, also before (or without) an online
    // handshake; a port that cannot keep them says so now.
    if (apply_read_timeouts) Set_Read_Timeouts(s.wait_time);
    ops->delay_ms(h, 100);
}

}  // namespace

void Open_Comm() { Open_Device(true); }

void Open_Comm_Without_Timeouts() { Open_Device(false); }

int Close_Comm() {
    LinkState& s = Link();
    // Queued bytes go out before the port closes; with no port held they
    // fail, each single byte with its -3, as if written when sent.
    Flush_Output();
    if (s.handle != nullptr) s.ops->close(s.handle);
    s.ahead.Drop();
    s.handle = nullptr;
    s.ops = nullptr;
    s.port_configured = false;
    return 0;
}

bool Device_Carries_Parity() {
    const LinkState& s = Link();
    return s.handle != nullptr && s.ops->carries_parity(s.handle);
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

bool Flush_Output() {
    OutQueue& q = Out();
    if (q.bytes.empty()) return true;
    std::vector<std::uint8_t> bytes;
    bytes.swap(q.bytes);
    const int singles = q.single_bytes;
    q.single_bytes = 0;
    // Taken out of the queue first: the -3 reports below (and any handler
    // they reach) find nothing left to write.
    const bool ok = Device_Write(bytes.data(), bytes.size());
    if (!ok) {
        // Each single byte as if written alone; frame bytes at least once.
        const int reports = singles > 0 ? singles : 1;
        for (int i = 0; i < reports; ++i) Report_Error(ERR_SEND_CHAR, "Error Send Char.");
    }
    // Keep the buffer for the next frame.
    bytes.clear();
    if (q.bytes.empty()) q.bytes.swap(bytes);
    return ok;
}

namespace {
// A byte that arrived with a parity error ends the look-ahead: once it is
// handed out, its error is raised as its own read would have raised it.
inline void Raise_Mark_When_Drained(LinkState& s) {
    InputAhead& a = s.ahead;
    if (a.last_marked && a.Empty()) {
        a.last_marked = false;
        s.parity_error = true;
    }
}

// Hands out up to n look-ahead bytes; a parity error on the last one is
// reported as its read would have.
std::size_t Take_Ahead(LinkState& s, std::uint8_t* area, std::size_t n) {
    InputAhead& a = s.ahead;
    std::size_t k = a.len - a.pos;
    if (k > n) k = n;
    std::memcpy(area, a.bytes + a.pos, k);
    a.pos = static_cast<std::uint16_t>(a.pos + k);
    Raise_Mark_When_Drained(s);
    return k;
}

void Check_Parity(LinkState& s, bool* marked) {
    unsigned errors = 0;
    if (s.ops->line_errors(s.handle, &errors) && (errors & dev::ERR_RX_PARITY) != 0) *marked = true;
}

// Takes bytes the device has already received into the look-ahead, through
// `take`. The trace sees them now, stamped with this moment, in order.
void Take_Ahead_With(LinkState& s, std::size_t (*take)(dev::Device*, std::uint8_t*, std::size_t)) {
    InputAhead& a = s.ahead;
    a.pos = 0;
    a.len = static_cast<std::uint16_t>(take(s.handle, a.bytes, sizeof a.bytes));
    if (a.len == 0) return;
    Trace(kTraceIn, a.bytes, a.len);
    Check_Parity(s, &a.last_marked);
}

// Takes what the device has already received, after a read that got all it
// asked for: the next reads of a reply are then served from memory.
void Fill_Ahead(LinkState& s) {
    if (s.ops->take_ready != nullptr) Take_Ahead_With(s, s.ops->take_ready);
}

// One device read; `then` > 0 (the rest of a block, bytes known to follow)
// through the backend's read_rest where it has one.
bool Read_Op(LinkState& s, std::uint8_t* area, std::size_t n, std::size_t held, std::size_t then, std::size_t* more) {
    if (then > 0 && s.ops->read_rest != nullptr) return s.ops->read_rest(s.handle, area, n, held, then, more);
    return s.ops->read(s.handle, area, n, held, more);
}

// The device read of n bytes, `held` already handed out; within a read
// span it waits no longer than what is left of the span, and not at all
// once the span is over.
bool Device_Read(LinkState& s, std::uint8_t* area, std::size_t n, std::size_t held, std::size_t then,
                 std::size_t* more) {
    *more = 0;
    if (s.handle == nullptr) return false;
    if (s.span_until == dev::kNoDeadline) return Read_Op(s, area, n, held, then, more);
    const std::int64_t left_ns = s.span_until - dev::Monotonic_Ns();
    if (left_ns <= 0) return true;  // nothing more arrives in time
    const std::uint64_t left_ms = static_cast<std::uint64_t>((left_ns + dev::kNsPerMs - 1) / dev::kNsPerMs);
    const dev::Timeouts& t = s.span_timeouts;
    const std::uint64_t total_ms = static_cast<std::uint64_t>(t.total_multiplier) * (held + n) + t.total_constant;
    // Most reads of a span end by their own time-outs well before it does.
    if (total_ms <= left_ms) return Read_Op(s, area, n, held, then, more);
    const dev::Timeouts capped{t.interval, 0, static_cast<std::uint32_t>(left_ms)};
    if (s.ops->set_timeouts(s.handle, capped) != dev::TimeoutsStep::Ok) return Read_Op(s, area, n, held, then, more);
    const bool ok = Read_Op(s, area, n, held, then, more);
    s.ops->set_timeouts(s.handle, t);
    return ok;
}

// One read: look-ahead bytes first, then the device for the rest; false on
// silence or failure (recorded as -4). Bytes already here are returned at
// once; only what is missing waits, under the port's time-outs.
bool Read_Into(std::uint8_t* area, std::size_t n, std::size_t* got, std::size_t then = 0) {
    Flush_Output();
    LinkState& s = Link();
    s.timed_out = false;
    *got = s.ahead.Empty() ? 0 : Take_Ahead(s, area, n);
    if (*got == n) return true;
    std::size_t more = 0;
    // The bytes taken ahead count as just received: the interval runs from
    // now, not the total for what is missing.
    const bool ok = Device_Read(s, area + *got, n - *got, *got, then, &more);
    if (!ok || more == 0) {
        if (*got > 0) return true;
        Report_Error(ERR_READ_TIMEOUT, "Read Time Out");
        s.timed_out = true;
        return false;
    }
    Trace(kTraceIn, area + *got, more);
    *got += more;
    Check_Parity(s, &s.parity_error);
    if (*got == n) Fill_Ahead(s);
    return true;
}
}  // namespace

std::uint8_t Read_Byte() {
    // The hot path of a text reply: a byte ahead and nothing to write first.
    LinkState& s = Link();
    InputAhead& a = s.ahead;
    if (a.pos < a.len && s.out.bytes.empty()) {
        s.timed_out = false;
        const std::uint8_t b = a.bytes[a.pos++];
        Raise_Mark_When_Drained(s);
        return b;
    }
    std::uint8_t b = 0;
    std::size_t got = 0;
    return Read_Into(&b, 1, &got) ? b : 0;
}

std::size_t Read_Until(std::uint8_t stop, std::uint8_t* area, std::size_t n) {
    LinkState& s = Link();
    InputAhead& a = s.ahead;
    if (a.Empty() || !s.out.bytes.empty()) {
        std::size_t got = 0;
        if (!Read_Into(area, 1, &got)) return 0;
        // The run goes on with what has arrived where only a system call
        // takes it (a driver that keeps its bytes): one call for the rest
        // of a reply that is here, instead of one read per byte.
        if (area[0] != stop && a.Empty() && s.handle != nullptr && s.ops->take_arrived != nullptr) {
            Take_Ahead_With(s, s.ops->take_arrived);
        }
        return 1;
    }
    s.timed_out = false;
    std::size_t k = a.len - a.pos;
    if (k > n) k = n;
    const void* at = std::memchr(a.bytes + a.pos, stop, k);
    if (at != nullptr) k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - (a.bytes + a.pos)) + 1;
    return Take_Ahead(s, area, k);
}

int Read_Bytes(std::uint8_t* area, std::size_t n, std::size_t* got, std::size_t then) {
    std::size_t count = 0;
    const bool ok = Read_Into(area, n, &count, then);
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

void Begin_Read_Span(std::uint32_t waits) {
    LinkState& s = Link();
    s.span_until = dev::kNoDeadline;
    dev::Timeouts t;
    if (!Saved_Timeouts(&t)) return;
    // What a single-byte read waits at most: the total for one byte (the
    // interval only counts once a byte has arrived).
    const std::uint64_t wait_ms = static_cast<std::uint64_t>(t.total_multiplier) + t.total_constant;
    if (wait_ms == 0) return;
    s.span_timeouts = t;
    const std::int64_t now = dev::Monotonic_Ns();
    const std::uint64_t span_ms = wait_ms * waits;
    const std::uint64_t room_ms = static_cast<std::uint64_t>(dev::kNoDeadline - now) / dev::kNsPerMs;
    if (span_ms < room_ms) s.span_until = now + static_cast<std::int64_t>(span_ms) * dev::kNsPerMs;
}

void End_Read_Span() { Link().span_until = dev::kNoDeadline; }

std::uint8_t Read_Byte_Bounded(std::uint32_t max_ms) {
    dev::Timeouts saved;
    const bool bounded = Saved_Timeouts(&saved) && Unlimited(saved) && Set_Read_Timeouts(max_ms) != 0;
    const std::uint8_t b = Read_Byte();
    if (bounded) Restore_Timeouts(saved);
    return b;
}

void Drain_Input(std::uint32_t max_ms) {
    Flush_Output();
    LinkState& s = Link();
    // What was taken ahead came from the terminal too: it goes first.
    s.ahead.Drop();
    dev::Timeouts saved;
    if (!Saved_Timeouts(&saved)) return;
    // Ends soon after the last byte, or after max_ms when none comes.
    if (s.ops->set_timeouts(s.handle, dev::Timeouts{20, 0, max_ms}) != dev::TimeoutsStep::Ok) return;
    std::uint8_t junk[64];
    std::size_t got = 0;
    if (s.ops->read(s.handle, junk, sizeof junk, 0, &got)) Trace(kTraceIn, junk, got);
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
