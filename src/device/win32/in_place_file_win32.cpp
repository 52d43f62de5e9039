// Win32 form of the output file: OPEN_ALWAYS without sharing, cut with
// SetEndOfFile at the end.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "device/in_place_file.h"
#include "device/system_error.h"

namespace vek::dev {

struct InPlaceFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

InPlaceFile* Open_Output(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    HANDLE h = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        Keep_System_Error_Code(::GetLastError());
        return nullptr;
    }
    auto* file = new (std::nothrow) InPlaceFile;
    if (file == nullptr) {
        ::CloseHandle(h);
        return nullptr;
    }
    file->handle = h;
    return file;
}

bool Write_Output(InPlaceFile* file, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        const bool ok = ::WriteFile(file->handle, bytes, chunk, &written, nullptr) != 0;
        if (!ok || written == 0) {
            Keep_System_Error_Code(ok ? ERROR_WRITE_FAULT : ::GetLastError());
            return false;
        }
        bytes += written;
        n -= written;
    }
    return true;
}

void Close_Output(InPlaceFile* file) {
    if (file == nullptr) return;
    ::SetEndOfFile(file->handle);
    ::CloseHandle(file->handle);
    delete file;
}

}  // namespace vek::dev
