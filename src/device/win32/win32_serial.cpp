// Win32 serial backend: the comm API does the work itself. The driver keeps
// the COMMTIMEOUTS, so a read is one ReadFile, and it reports parity errors
// through ClearCommError.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "device/device.h"
#include "device/win32/win32_clock.h"

namespace vek::dev {

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The settings as the port reported them: fields the host does not
    // choose go back unchanged.
    DCB dcb{};
    bool have_dcb = false;
};

namespace {

// Port names ignore case on Windows.
bool Is_Com_Name(const char* name) {
    if (_strnicmp(name, "COM", 3) != 0 || name[3] < '1' || name[3] > '9') return false;
    for (const char* p = name + 4; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// "COMn" goes through the device namespace: the bare name reaches only
// COM1 to COM9.
std::string Map_Port_Name(const char* name) {
    if (Is_Com_Name(name)) return std::string("\\\\.\\") + name;
    return name;
}

Device* Open(const char* path) {
    const std::string dev_path = Map_Port_Name(path);
    HANDLE h = ::CreateFileA(dev_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    auto* d = new (std::nothrow) Device;
    if (d == nullptr) {
        ::CloseHandle(h);
        return nullptr;
    }
    d->handle = h;
    return d;
}

void Close(Device* d) {
    if (d == nullptr) return;
    ::CloseHandle(d->handle);
    delete d;
}

bool Get_State(Device* d, LineSettings* out) {
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(d->handle, &dcb)) return false;
    d->dcb = dcb;
    d->have_dcb = true;
    out->baud = dcb.BaudRate;
    out->data_bits = dcb.ByteSize;
    out->stop_bits = dcb.StopBits;
    out->parity = dcb.Parity;
    out->parity_check = dcb.fParity != 0;
    out->dtr = dcb.fDtrControl == DTR_CONTROL_ENABLE;
    out->rts = dcb.fRtsControl == RTS_CONTROL_ENABLE;
    return true;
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

bool Set_State(Device* d, const LineSettings& s) {
    DCB dcb = d->dcb;
    if (!d->have_dcb) {
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!::GetCommState(d->handle, &dcb)) return false;
    }
    Apply_Settings(&dcb, s);
    if (!::SetCommState(d->handle, &dcb)) return false;
    d->dcb = dcb;
    d->have_dcb = true;
    return true;
}

void Raise_Dtr(Device* d) { (void)::EscapeCommFunction(d->handle, SETDTR); }
void Raise_Rts(Device* d) { (void)::EscapeCommFunction(d->handle, SETRTS); }

bool Get_Caps(Device* d, unsigned* caps) {
    COMMPROP prop;
    std::memset(&prop, 0, sizeof prop);
    if (!::GetCommProperties(d->handle, &prop)) return false;
    *caps = 0;
    if (prop.dwProvCapabilities & PCF_INTTIMEOUTS) *caps |= CAP_INTERVAL_TIMEOUTS;
    if (prop.dwProvCapabilities & PCF_TOTALTIMEOUTS) *caps |= CAP_TOTAL_TIMEOUTS;
    return true;
}

bool Get_Timeouts(Device* d, Timeouts* t) {
    COMMTIMEOUTS ct;
    std::memset(&ct, 0, sizeof ct);
    if (!::GetCommTimeouts(d->handle, &ct)) return false;
    t->interval = ct.ReadIntervalTimeout;
    t->total_multiplier = ct.ReadTotalTimeoutMultiplier;
    t->total_constant = ct.ReadTotalTimeoutConstant;
    return true;
}

bool Set_Timeouts(Device* d, const Timeouts& t) {
    COMMTIMEOUTS ct;
    ct.ReadIntervalTimeout = t.interval;
    ct.ReadTotalTimeoutMultiplier = t.total_multiplier;
    ct.ReadTotalTimeoutConstant = t.total_constant;
    // Writes never time out.
    ct.WriteTotalTimeoutMultiplier = 0;
    ct.WriteTotalTimeoutConstant = 0;
    return ::SetCommTimeouts(d->handle, &ct) != 0;
}

constexpr std::size_t kMaxChunk = 0x40000000;

bool Read(Device* d, std::uint8_t* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    // One call: the driver applies the time-outs to the request as a whole.
    const DWORD want = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
    DWORD count = 0;
    if (!::ReadFile(d->handle, buf, want, &count, nullptr)) return false;
    *got = count;
    return true;
}

bool Write(Device* d, const std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
        const DWORD chunk = static_cast<DWORD>(n < kMaxChunk ? n : kMaxChunk);
        DWORD done = 0;
        if (!::WriteFile(d->handle, buf, chunk, &done, nullptr) || done == 0) return false;
        buf += done;
        n -= done;
    }
    return true;
}

bool Clear_Errors(Device* d, unsigned* errors) {
    DWORD e = 0;
    COMSTAT stat;
    if (!::ClearCommError(d->handle, &e, &stat)) return false;
    *errors = 0;
    if (e & CE_RXPARITY) *errors |= ERR_RX_PARITY;
    if (e & CE_FRAME) *errors |= ERR_FRAMING;
    // Bytes lost in the UART or in the driver's buffer: lost either way.
    if (e & (CE_OVERRUN | CE_RXOVER)) *errors |= ERR_OVERRUN;
    return true;
}

// Needs no device: the link layer also waits with no port open.
void Delay(Device*, std::uint32_t ms) {
    Sleep_Until(Monotonic_Ns() + static_cast<std::int64_t>(ms) * 1000000);
}

const DeviceOps kWin32Ops = {"win32", Open, Close, Get_State, Set_State, Raise_Dtr, Raise_Rts,
                             Get_Caps, Get_Timeouts, Set_Timeouts, Read, Write, Clear_Errors, Delay};

}  // namespace

const DeviceOps& Platform_Ops() { return kWin32Ops; }

}  // namespace vek::dev
