// Windows form of the tool's platform piece: the standard handles looked
// at, a new file made exclusively (platform.h).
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

}  // namespace vek::cli
