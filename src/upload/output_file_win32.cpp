// Win32 form of the output file: OPEN_ALWAYS without sharing, cut with
// SetEndOfFile at the end.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <new>

#include "upload/output_file.h"

namespace vek {

struct OutputFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

OutputFile* Open_Output(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    // Share mode 0 makes this fail while another handle has the file open for access.
    HANDLE h = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    // A null result instead of an exception lets the handle be closed before returning.
    auto* file = new (std::nothrow) OutputFile;
    if (file == nullptr) {
        ::CloseHandle(h);
        return nullptr;
    }
    file->handle = h;
    return file;
}

bool Write_Output(OutputFile* file, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        // WriteFile takes a DWORD count, so 3 GiB goes out as three chunks of 1 GiB.
        const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!::WriteFile(file->handle, bytes, chunk, &written, nullptr) || written == 0) return false;
        bytes += written;
        n -= written;
    }
    return true;
}

// The cut falls at the file pointer, just behind the last byte written: 40 new bytes over an old
// 100 leave 40.
void Close_Output(OutputFile* file) {
    if (file == nullptr) return;
    ::SetEndOfFile(file->handle);
    ::CloseHandle(file->handle);
    delete file;
}

}  // namespace vek
#endif
