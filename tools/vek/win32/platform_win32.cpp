// Windows form of the tool's platform piece: the standard handles looked
// at, a new file made exclusively, a file read only when it is a disk file
// (platform.h).
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <string>

#include "../platform.h"
#include "system_text.h"

namespace vek::cli {
namespace {

bool g_output_closed = false;

}  // namespace

// A missing standard handle is never given to a file opened later, so
// there is nothing to fill in; only its absence is noted.
void Guard_Standard_Streams() {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    g_output_closed = out == nullptr || out == INVALID_HANDLE_VALUE;
}

bool Standard_Output_Was_Closed() { return g_output_closed; }

bool Is_Reserved_Device_Name(const std::string& name) {
    std::string upper;
    for (char c : name) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

NewFile Create_New_File(const std::string& path, std::string* why) {
    // CREATE_NEW fails on anything already there, a link included.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        *why = System_Text(code);
        return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? NewFile::Exists : NewFile::Failed;
    }
    ::CloseHandle(h);
    return NewFile::Made;
}

std::FILE* Open_Regular_File(const std::string& path, std::string* why) {
    // Without backup semantics CreateFileA opens no folder; GetFileType
    // tells a disk file from a pipe or a device (CON, COM1).
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = System_Text(::GetLastError());
        return nullptr;
    }
    const DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        *why = type == FILE_TYPE_PIPE ? "not a regular file: a pipe" : "not a regular file: a device";
        ::CloseHandle(h);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        *why = "cannot read it";
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "rb");
    if (f == nullptr) {
        ::_close(fd);  // closes the handle too
        *why = "cannot read it";
    }
    return f;
}

std::string Host_And_Process() {
    char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof host;
    if (!::GetComputerNameA(host, &size)) std::string("localhost").copy(host, sizeof host - 1);
    return std::string(host) + ":" + std::to_string(::GetCurrentProcessId());
}

// Ports and files are handles here, with no per-process count to raise.
long Allow_Open_Files(long need) { return need; }

// std::thread's stack is the program's default reserve, only committed as it
// is used.
void Set_Thread_Stack_Size(std::size_t) {}

}  // namespace vek::cli
