// Win32 form of the input file: CreateFileA opens no folder (without backup
// semantics), and GetFileType on the open handle holds it to a disk file,
// never a pipe or a device such as CON or COM1.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>

#include "device/input_file.h"

namespace vek::dev {

std::FILE* Open_Regular_Input(const char* path, InputMode mode) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h),
                                      _O_RDONLY | (mode == InputMode::Bytes ? _O_BINARY : _O_TEXT));
    if (fd < 0) {
        ::CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, mode == InputMode::Bytes ? "rb" : "r");
    if (f == nullptr) ::_close(fd);  // closes the handle too
    return f;
}

}  // namespace vek::dev
