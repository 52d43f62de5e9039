// Win32 serial backend: the comm API does the work itself. The driver keeps
// the COMMTIMEOUTS, so a read is one ReadFile, and it reports parity errors
// through ClearCommError, which also tells how many bytes are waiting: a
// read of no more than those returns at once, whatever the time-outs, and
// its bytes need no second look for errors.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/device.h"
#include "device/port_name.h"
#include "device/system_error.h"

namespace vek::dev {

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string held_as;  // its entry in the process's list of held ports
    // The settings and time-outs found at open, put back at close.
    DCB saved_dcb{};
    bool have_saved_dcb = false;
    COMMTIMEOUTS saved_timeouts{};
    bool have_saved_timeouts = false;
    bool configured = false;  // our line settings are in force
    // Bytes at the head of the driver's queue that the last ClearCommError
    // counted with no error flagged, less those read since. Errors are
    // flagged as bytes arrive, so these are known to be clean.
    DWORD waiting = 0;
    // Every byte read since the last line-error report was one of those:
    // the next report has nothing to say and needs no call.
    bool reported = true;
    // Bytes a look-ahead read took beyond the caller's count (the checksum
    // after a block's rest), handed to the link by take_ready.
    std::uint8_t ahead[8];
    std::size_t ahead_len = 0;
};

namespace {

// Keeps the system's reason; false, for the caller's return.
bool Fail() {
    Keep_System_Error_Code(::GetLastError());
    return false;
}

bool Read_State(HANDLE h, DCB* dcb) {
    std::memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof *dcb;
    return ::GetCommState(h, dcb) != 0;
}

bool Flush_Input(Device* d) {
    d->waiting = 0;
    d->ahead_len = 0;
    return ::PurgeComm(d->handle, PURGE_RXCLEAR) != 0 || Fail();
}

// The ports this process holds, by device path (the system compares them
// without case). Another link opening one fails as another program would;
// this list lets the reason say that the holder is in this process. The
// open and the entry happen under one mutex, so a second opener never sees
// the port taken but the entry missing.
struct HeldPorts {
    std::mutex lock;
    std::vector<std::string> paths;
};
HeldPorts& Held() {
    // Never destroyed: a host's own static destructor may still close a link.
    static HeldPorts* const held = new HeldPorts;
    return *held;
}

std::string Held_Key(const char* path) {
    std::string key(path);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Share mode 0 is the exclusive hold: a port held by another program fails
// to open. A port held by a link of this process is refused from the list
// before any open: not every serial driver refuses a second open by the
// same process (wine's does not), and two links must never share a line.
HANDLE Take_Port(const char* path, std::string* key) {
    HeldPorts& held = Held();
    std::lock_guard<std::mutex> hold(held.lock);
    try {
        *key = Held_Key(path);
    } catch (...) {
        Keep_System_Error_Code(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (std::find(held.paths.begin(), held.paths.end(), *key) != held.paths.end()) {
        char why[128];
        char buf[kSystemErrorTextSize];
        Keep_System_Error_Code(ERROR_ACCESS_DENIED);  // what the system says of a held port
        Copy_System_Error_Text(why, sizeof why);
        std::snprintf(buf, sizeof buf, "%s (held by another link in this process)", why);
        Keep_System_Error(buf);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Keep_System_Error_Code(::GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    try {
        held.paths.push_back(*key);
    } catch (...) {
        Keep_System_Error_Code(ERROR_NOT_ENOUGH_MEMORY);
        ::CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Closes the handle and takes the port off the list, in one step.
void Give_Port(HANDLE h, const std::string& key) {
    HeldPorts& held = Held();
    std::lock_guard<std::mutex> hold(held.lock);
    auto it = std::find(held.paths.begin(), held.paths.end(), key);
    if (it != held.paths.end()) held.paths.erase(it);
    ::CloseHandle(h);
}

Device* Open(const char* name, std::uint32_t /*connect_ms*/) {
    char path[kDevicePathMax];
    if (!Win32_Device_Path(name, path, sizeof path)) {
        // A relative name would open a file of the current folder.
        Keep_Refused_Name_Error();
        return nullptr;
    }
    std::string key;
    HANDLE h = Take_Port(path, &key);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // A port is a communications resource; a disk file or a pipe is no
    // port, whatever its name, and must never receive protocol bytes.
    if (::GetFileType(h) != FILE_TYPE_CHAR) {
        Keep_System_Error_Code(ERROR_BAD_DEVICE);
        Give_Port(h, key);
        return nullptr;
    }
    auto* d = new (std::nothrow) Device;
    if (d == nullptr) {
        Keep_System_Error_Code(ERROR_NOT_ENOUGH_MEMORY);
        Give_Port(h, key);
        return nullptr;
    }
    d->handle = h;
    d->held_as = std::move(key);
    // A handle that is no port keeps nothing; the settings step then fails.
    d->have_saved_dcb = Read_State(h, &d->saved_dcb);
    d->have_saved_timeouts = ::GetCommTimeouts(h, &d->saved_timeouts) != 0;
    if (d->have_saved_dcb) (void)::PurgeComm(h, PURGE_RXCLEAR);
    return d;
}

void Close(Device* d) {
    if (d == nullptr) return;
    // What is still on its way goes out at our speed before the old one
    // comes back (the driver would wait for it at close, too); the line
    // has no flow control while our settings are in force.
    if (d->configured) (void)::FlushFileBuffers(d->handle);
    if (d->have_saved_timeouts) (void)::SetCommTimeouts(d->handle, &d->saved_timeouts);
    if (d->have_saved_dcb) (void)::SetCommState(d->handle, &d->saved_dcb);
    Give_Port(d->handle, d->held_as);
    delete d;
}

// No flow control of either kind, DTR and RTS held by the settings, binary
// mode, and the driver neither replaces nor drops a byte nor stops on an
// error: with the host's defaults the low flags byte is 0x93 and bits 8 to
// 14 are 0000100.
constexpr void Apply_Settings(DCB* dcb, const LineSettings& s) {
    dcb->BaudRate = s.baud;
    dcb->ByteSize = s.data_bits;
    dcb->Parity = s.parity;        // NOPARITY .. SPACEPARITY: the same codes
    dcb->StopBits = s.stop_bits;   // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
    dcb->fBinary = 1;
    dcb->fParity = s.parity_check ? 1 : 0;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = s.dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = 0;
    dcb->fTXContinueOnXoff = 1;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fErrorChar = 0;
    dcb->fNull = 0;
    dcb->fRtsControl = s.rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb->fAbortOnError = 0;
    dcb->XonLim = 10;
    dcb->XoffLim = 10;
}

// The flags word for the host's defaults, checked at compile time: the
// bit-field layout is the compiler's, and no build here runs on a port.
constexpr DWORD Default_Flags() {
    DCB dcb{};
    Apply_Settings(&dcb, LineSettings{});
    struct Words {
        DWORD length, baud, flags;
        unsigned char rest[sizeof(DCB) - 3 * sizeof(DWORD)];
    };
    return std::bit_cast<Words>(dcb).flags;
}
static_assert(Default_Flags() == 0x1093);

ConfigureStep Configure(Device* d, const LineSettings& s) {
    DCB dcb;
    if (!Read_State(d->handle, &dcb)) {
        Fail();
        return ConfigureStep::ReadFailed;
    }
    if (s.baud == 0) {
        // No line runs at 0 baud; the driver must not be asked to try.
        Keep_System_Error_Code(ERROR_INVALID_PARAMETER);
        return ConfigureStep::ApplyFailed;
    }
    Apply_Settings(&dcb, s);
    if (!::SetCommState(d->handle, &dcb)) {
        Fail();
        return ConfigureStep::ApplyFailed;
    }
    d->configured = true;
    return ConfigureStep::Ok;
}

void Control_Lines(Device* d, bool dtr, bool rts) {
    (void)::EscapeCommFunction(d->handle, dtr ? SETDTR : CLRDTR);
    (void)::EscapeCommFunction(d->handle, rts ? SETRTS : CLRRTS);
}

bool Get_Timeouts(Device* d, Timeouts* t) {
    COMMTIMEOUTS ct;
    std::memset(&ct, 0, sizeof ct);
    if (!::GetCommTimeouts(d->handle, &ct)) return Fail();
    t->interval = ct.ReadIntervalTimeout;
    t->total_multiplier = ct.ReadTotalTimeoutMultiplier;
    t->total_constant = ct.ReadTotalTimeoutConstant;
    return true;
}

TimeoutsStep Set_Timeouts(Device* d, const Timeouts& t) {
    COMMPROP prop;
    std::memset(&prop, 0, sizeof prop);
    if (!::GetCommProperties(d->handle, &prop)) {
        Fail();
        return TimeoutsStep::NoProperties;
    }
    if ((prop.dwProvCapabilities & PCF_INTTIMEOUTS) == 0 || (prop.dwProvCapabilities & PCF_TOTALTIMEOUTS) == 0) {
        return TimeoutsStep::Unsupported;
    }
    COMMTIMEOUTS ct;
    std::memset(&ct, 0, sizeof ct);
    if (!::GetCommTimeouts(d->handle, &ct)) {
        Fail();
        return TimeoutsStep::ReadFailed;
    }
    ct.ReadIntervalTimeout = t.interval;
    ct.ReadTotalTimeoutMultiplier = t.total_multiplier;
    ct.ReadTotalTimeoutConstant = t.total_constant;
    // Writes never time out.
    ct.WriteTotalTimeoutMultiplier = 0;
    ct.WriteTotalTimeoutConstant = 0;
    if (!::SetCommTimeouts(d->handle, &ct)) {
        Fail();
        return TimeoutsStep::ApplyFailed;
    }
    return TimeoutsStep::Ok;
}

constexpr std::size_t kMaxChunk = 0x40000000;

// One ReadFile of up to n bytes under the time-outs in force, accounted
// against what the last ClearCommError saw waiting.
bool Read_File(Device* d, std::uint8_t* buf, std::size_t n, DWORD* count) {
    const DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    *count = 0;
    if (!::ReadFile(d->handle, buf, want, count, nullptr)) {
        d->waiting = 0;
        d->reported = false;
        return Fail();
    }
    if (*count > d->waiting) {
        // Bytes that arrived after the last look: their errors are unknown.
        d->waiting = 0;
        d->reported = false;
    } else {
        d->waiting -= *count;
    }
    return true;
}

// The link holds bytes of a read (`held` > 0) only when take_ready or
// take_arrived gave them: take_ready gives only the `then` bytes of a
// look-ahead, which the caller reads next and whole, and take_arrived is
// asked only within a text reply, read a byte at a time: `held` stays 0.
bool Read(Device* d, std::uint8_t* buf, std::size_t n, std::size_t /*held*/, std::size_t* got) {
    // One call: the driver applies the time-outs to the request as a whole.
    DWORD count = 0;
    const bool ok = Read_File(d, buf, n, &count);
    *got = count;
    return ok;
}

// The rest of a block, `then` bytes (its checksum) right after it. When the
// last look found all of them waiting, one ReadFile takes both at once and
// the link gets the `then` bytes through take_ready: no wait, so no
// time-out rule is touched, and no call for the checksum nor for their
// errors. Otherwise the read is the plain one, under the time-outs: taking
// part of a block early would start the driver's interval and total afresh
// for the rest, which the rules count from this read's start.
bool Read_Rest(Device* d, std::uint8_t* buf, std::size_t n, std::size_t held, std::size_t then, std::size_t* got) {
    // A block is at most 255 bytes; the caller's area may hold no more than n.
    std::uint8_t area[256 + sizeof d->ahead];
    const std::size_t all = n + then;
    if (d->ahead_len != 0 || then > sizeof d->ahead || all > sizeof area || all > d->waiting) {
        return Read(d, buf, n, held, got);
    }
    DWORD count = 0;
    const bool ok = Read_File(d, area, all, &count);
    const std::size_t mine = count < n ? count : n;
    std::memcpy(buf, area, mine);
    *got = mine;
    d->ahead_len = count - mine;
    std::memcpy(d->ahead, area + mine, d->ahead_len);
    return ok;
}

// What the last ClearCommError saw waiting, with no error flagged: one
// ReadFile of no more than that returns at once.
std::size_t Take_Arrived(Device* d, std::uint8_t* buf, std::size_t n) {
    const std::size_t k = d->waiting < n ? d->waiting : n;
    DWORD count = 0;
    if (k == 0 || !Read_File(d, buf, k, &count)) return 0;  // a port that is gone fails its next read
    return count;
}

std::size_t Take_Ready(Device* d, std::uint8_t* buf, std::size_t n) {
    const std::size_t k = d->ahead_len < n ? d->ahead_len : n;
    std::memcpy(buf, d->ahead, k);
    std::memmove(d->ahead, d->ahead + k, d->ahead_len - k);
    d->ahead_len -= k;
    return k;
}

bool Write(Device* d, const std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
        const DWORD chunk = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
        DWORD done = 0;
        if (!::WriteFile(d->handle, buf, chunk, &done, nullptr)) return Fail();
        if (done == 0) {
            Keep_System_Error_Code(ERROR_WRITE_FAULT);
            return false;
        }
        buf += done;
        n -= done;
    }
    return true;
}

bool Line_Errors(Device* d, unsigned* errors) {
    *errors = 0;
    // An error flagged since the last look belongs to a byte that arrived
    // since, which no read has handed out yet: the next look reports it.
    if (d->reported) return true;
    DWORD e = 0;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);
    if (!::ClearCommError(d->handle, &e, &stat)) {
        d->waiting = 0;
        return Fail();
    }
    d->reported = true;
    // A byte in the queue may be the flagged one: none of it is known clean.
    d->waiting = e == 0 ? stat.cbInQue : 0;
    if (e & CE_RXPARITY) *errors |= ERR_RX_PARITY;
    if (e & CE_FRAME) *errors |= ERR_FRAMING;
    // Bytes lost in the UART or in the driver's buffer: lost either way.
    if (e & (CE_OVERRUN | CE_RXOVER)) *errors |= ERR_OVERRUN;
    return true;
}

// Needs no device: the link layer also waits with no port open.
void Delay(Device*, std::uint32_t ms) {
    Sleep_Until(Monotonic_Ns() + static_cast<std::int64_t>(ms) * kNsPerMs);
}

bool Carries_Parity(Device*) { return true; }

const DeviceOps kWin32Ops = {
    .name = "win32",
    .open = Open,
    .close = Close,
    .configure = Configure,
    .control_lines = Control_Lines,
    .get_timeouts = Get_Timeouts,
    .set_timeouts = Set_Timeouts,
    .read = Read,
    .read_rest = Read_Rest,
    .write = Write,
    .flush_input = Flush_Input,
    .line_errors = Line_Errors,
    .delay_ms = Delay,
    .carries_parity = Carries_Parity,
    .take_ready = Take_Ready,
    .take_arrived = Take_Arrived,
};

}  // namespace

const DeviceOps& Platform_Ops() { return kWin32Ops; }

}  // namespace vek::dev
