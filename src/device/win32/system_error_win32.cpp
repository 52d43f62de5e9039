#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "device/system_error.h"

namespace vek::dev {

void Keep_System_Error_Code(unsigned long code) {
    char buf[256];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                               sizeof buf, nullptr);
    // The system's texts end in a line break.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
    // Zero when the system has no text for the code, or nothing but line breaks and spaces.
    if (n == 0) {
        std::snprintf(buf, sizeof buf, "System error %lu", code);
    } else {
        buf[n] = '\0';
    }
    Keep_System_Error(buf);
}

void Keep_Refused_Name_Error() { Keep_System_Error_Code(ERROR_INVALID_NAME); }

}  // namespace vek::dev
