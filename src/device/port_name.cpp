/*
 * Turns a port name into a device path, by one function per platform. Both try the COMn form first
 * through Com_Number, then accept only an absolute name. Results reach the caller through Copy
 * alone, so a refused name leaves the buffer untouched.
 */
#include "device/port_name.h"

#include <cstdio>
#include <cstring>

namespace vek::dev {
namespace {

// The n of "COMn", or 0 when the name is not one. One spelling per port:
// no leading zero, no sign, nothing after the digits.
int Com_Number(const char* name) {
    if (name == nullptr) return 0;
    for (int i = 0; i < 3; ++i) {
        // Setting bit 0x20 makes an ASCII letter lower case. A short name fails at its terminating
        // zero, before anything beyond it is read.
        if ((name[i] | 0x20) != "com"[i]) return 0;
    }
    const char* digits = name + 3;
    if (digits[0] < '1' || digits[0] > '9') return 0;
    int n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        // A fourth digit is refused here, so n stays at 999 or less and cannot overflow.
        if (*p < '0' || *p > '9' || p - digits >= 3) return 0;
        n = n * 10 + (*p - '0');
    }
    // COM256 gives 256, COM257 gives 0.
    return n <= 256 ? n : 0;
}

bool Copy(const char* name, char* out, std::size_t size) {
    const std::size_t len = std::strlen(name);
    // The terminating zero counts too.
    if (len + 1 > size) return false;
    std::memcpy(out, name, len + 1);
    return true;
}

bool Format(char* out, std::size_t size, const char* format, int n) {
    char tmp[32];
    const int len = std::snprintf(tmp, sizeof tmp, format, n);
    return len > 0 && static_cast<std::size_t>(len) < sizeof tmp && Copy(tmp, out, size);
}

bool Is_Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool Posix_Device_Path(const char* name, char* out, std::size_t size) {
    if (name == nullptr) return false;
    // Linux counts from 0: COM1 is /dev/ttyS0.
    if (const int n = Com_Number(name); n != 0) return Format(out, size, "/dev/ttyS%d", n - 1);
    if (name[0] != '/') return false;
    return Copy(name, out, size);
}

bool Win32_Device_Path(const char* name, char* out, std::size_t size) {
    if (name == nullptr) return false;
    if (const int n = Com_Number(name); n != 0) return Format(out, size, "\\\\.\\COM%d", n);
    const bool unc = name[0] == '\\' && name[1] == '\\';
    const bool drive = Is_Letter(name[0]) && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
    if (!unc && !drive) return false;
    return Copy(name, out, size);
}

}  // namespace vek::dev
