// Windows forms of the tool's platform pieces: the private upload folder
// (upload_support.h; under the user's own temporary folder) and a new file
// made exclusively (platform.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "../platform.h"
#include "../upload_support.h"

namespace vek::cli {
namespace {

// Kept in fixed areas so that the interrupt handler can remove them.
char g_work_dir[MAX_PATH];
char g_work_file[MAX_PATH];
char g_previous[MAX_PATH];

void Remove_Work_Folder() {
    if (g_work_file[0] != '\0') ::DeleteFileA(g_work_file);
    if (g_work_dir[0] != '\0') ::RemoveDirectoryA(g_work_dir);
    g_work_file[0] = '\0';
    g_work_dir[0] = '\0';
}

extern "C" void On_Interrupt(int sig) {
    // The current folder is the work folder: leave it, or it cannot go.
    if (g_previous[0] != '\0') ::SetCurrentDirectoryA(g_previous);
    Remove_Work_Folder();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string System_Text(DWORD code) {
    char buf[256];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                               MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
    if (n == 0) return "system error " + std::to_string(code);
    return std::string(buf, n);
}

}  // namespace

bool WorkFolder::Enter(const FormatWords& words, std::string* error) {
    char tmp[MAX_PATH];
    const DWORD len = ::GetTempPathA(sizeof tmp, tmp);
    if (len == 0 || len >= sizeof tmp) return Failed(error, "no temporary folder");
    // A fresh name: CreateDirectoryA fails on one that exists.
    unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100) return Failed(error, "cannot make a temporary folder: " + System_Text(::GetLastError()));
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const int n = std::snprintf(g_work_dir, sizeof g_work_dir, "%svek-upload-%08llx", tmp, seed >> 32);
        if (n < 0 || static_cast<std::size_t>(n) + 16 >= sizeof g_work_dir) {
            g_work_dir[0] = '\0';
            return Failed(error, "temporary folder name too long");
        }
        if (::CreateDirectoryA(g_work_dir, nullptr)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            const DWORD code = ::GetLastError();
            g_work_dir[0] = '\0';
            return Failed(error, "cannot make a temporary folder: " + System_Text(code));
        }
    }
    std::snprintf(g_work_file, sizeof g_work_file, "%s\\UPLOAD.SET", g_work_dir);  // fits: checked above
    std::signal(SIGINT, On_Interrupt);
    std::signal(SIGTERM, On_Interrupt);

    HANDLE h = ::CreateFileA(g_work_file, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failed(error, "cannot write UPLOAD.SET: " + System_Text(::GetLastError()));
    const std::string text = words.separator + "\n" + words.line_end + "\n" + words.header + "\n";
    DWORD written = 0;
    const bool ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    if (!::CloseHandle(h) || !ok) return Failed(error, "cannot write UPLOAD.SET");

    const DWORD got = ::GetCurrentDirectoryA(sizeof g_previous, g_previous);
    if (got == 0 || got >= sizeof g_previous) {
        g_previous[0] = '\0';
        return Failed(error, "cannot keep the current folder");
    }
    previous_ = 1;
    if (!::SetCurrentDirectoryA(g_work_dir)) {
        return Failed(error, "cannot enter the temporary folder: " + System_Text(::GetLastError()));
    }
    return true;
}

void WorkFolder::Leave() {
    if (previous_ >= 0) {
        if (!::SetCurrentDirectoryA(g_previous)) std::fprintf(stderr, "vek: cannot return to the current folder\n");
        g_previous[0] = '\0';
        previous_ = -1;
    }
    Remove_Work_Folder();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

bool WorkFolder::Failed(std::string* error, const std::string& why) {
    *error = why;
    Leave();
    return false;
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

}  // namespace vek::cli
