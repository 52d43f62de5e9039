// Windows form of the tool's output file (output_file.h).
#include <cstdio>
#include <string>

#include "../output_file.h"
#include "../output_file_names.h"
#include "../signals.h"
#include "system_text.h"

namespace vek::cli {
namespace {

HANDLE As_Handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// "dir\out.txt" gives "dir" and a bare "out.txt" gives ".". "\out.txt" gives an empty text, which
// becomes the root again when the callers add a backslash.
std::string Folder_Of(const std::string& path) {
    const auto sep = path.find_last_of("\\/:");
    if (sep == std::string::npos) return ".";
    return path.substr(0, path[sep] == ':' ? sep + 1 : sep);
}

std::string Name_Of(const std::string& path) {
    const auto sep = path.find_last_of("\\/:");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Doubt counts as alive, since a wrong "gone" would let the caller delete a running writer's file.
// Only the error for a pid that names no process means gone; a refusal such as access denied does
// not.
bool Process_Alive(unsigned long pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so opening it
    // proves nothing and the exit code decides.
    const bool alive = !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    ::CloseHandle(process);
    return alive;
}

// Temporaries of this target whose writer is gone (killed before it could
// remove them). A living writer holds its file open without sharing, so
// the delete fails on it in any case.
void Remove_Stale_Temporaries(const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAA found;
    // The pattern only narrows the search; Is_Temporary_Of decides on each name and yields the
    // writer's pid.
    const std::string pattern = folder + "\\" + Temporary_Prefix(name, kDefaultNameMax) + "*";
    HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        unsigned long pid = 0;
        // In a do-while, continue still evaluates the condition, so a skipped entry moves the
        // search on.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        if (!Is_Temporary_Of(found.cFileName, name, kDefaultNameMax, &pid)) continue;
        // This process's own temporaries are left alone: another OutputFile here may be writing
        // one.
        if (pid == ::GetCurrentProcessId() || Process_Alive(pid)) continue;
        ::DeleteFileA((folder + "\\" + found.cFileName).c_str());
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
}

bool Is_Device_Name(const std::string& path) {
    return path.rfind("\\\\.\\", 0) == 0 || path == "NUL" || path == "nul" || path == "CON" || path == "con";
}

}  // namespace

// Output neither committed nor kept leaves no temporary behind.
OutputFile::~OutputFile() {
    if (!temporary_.empty()) Discard();
    Close_Handle();
}

// May be called repeatedly, as handle_ is -1 afterwards. Standard output is borrowed, so it is let
// go without being closed.
void OutputFile::Close_Handle() {
    if (handle_ != -1 && owns_handle_) ::CloseHandle(As_Handle(handle_));
    handle_ = -1;
}

// Standard output and devices are written in place. Anything else goes to a hidden temporary in
// the target's folder, and the target keeps its old content until Commit.
bool OutputFile::Open(const std::string& target, std::string* why, Accept accept) {
    target_ = target;
    written_ = 0;
    stored_ = false;
    if (accept == Accept::Regular_File && (target == "-" || Is_Device_Name(target))) {
        *why = "not a regular file";
        return false;
    }
    if (target == "-") {
        handle_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
        in_place_ = true;
        owns_handle_ = false;
        return true;
    }
    const DWORD attributes = ::GetFileAttributesA(target.c_str());
    // The value for "no attributes" has every bit set, the folder bit included, so a missing
    // target must be ruled out first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *why = "is a folder";
        return false;
    }
    if (Is_Device_Name(target)) {
        HANDLE h = ::CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *why = System_Text(::GetLastError());
            return false;
        }
        handle_ = reinterpret_cast<std::intptr_t>(h);
        in_place_ = true;
        owns_handle_ = true;
        return true;
    }
    Remove_Stale_Temporaries(Folder_Of(target), Name_Of(target));
    // A fresh name: CREATE_NEW fails on one that exists.
    const DWORD pid = ::GetCurrentProcessId();
    // The pid goes into the upper half, so that two processes starting in the same tick draw
    // different names.
    unsigned long long seed = ::GetTickCount64() ^ (static_cast<unsigned long long>(pid) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        char random[16];
        // Takes the top 24 bits, the best mixed ones of such a generator: six hex digits, which
        // fit the buffer with their terminator.
        std::snprintf(random, sizeof random, "%06llx", (seed >> 40) & 0xFFFFFFULL);
        const std::string name =
            Folder_Of(target) + "\\" + Temporary_Name(Name_Of(target), pid, random, kDefaultNameMax);
        // A console event handled meanwhile waits until the file is registered.
        Begin_Temporary();
        HANDLE h = ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Read before End_Temporary, so that no call in between can replace the code.
            const DWORD code = ::GetLastError();
            End_Temporary();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            *why = System_Text(code);
            return false;
        }
        temporary_ = name;
        // Must come before End_Temporary: the console handler waits for that call and then removes
        // only registered paths. A slot of -1 (path too long or table full) does not stop the
        // upload; the handler just won't remove this file.
        slot_ = Remember_Temporary(temporary_.c_str());
        End_Temporary();
        handle_ = reinterpret_cast<std::intptr_t>(h);
        in_place_ = false;
        owns_handle_ = true;
        return true;
    }
    *why = "no free temporary name beside it";
    return false;
}

// written_ grows by the whole of bytes once all of it is out, so for a temporary it marks the end
// of the last complete write.
bool OutputFile::Write(std::string_view bytes, std::string* why) {
    HANDLE h = As_Handle(handle_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so a longer text goes in steps of at most 1 GiB: 2.5 GiB
        // as 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(bytes.size() - done > 0x40000000u ? 0x40000000u : bytes.size() - done);
        // A write that succeeds with no bytes taken counts as a failure, else the loop would never
        // end.
        if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0) {
            const DWORD code = ::GetLastError();
            // With written_ at 1000, a 50-byte write that fails after 20 bytes is cut back to
            // 1000.
            if (!in_place_ && done > 0) {
                // Whole records only: cut what this write left of its record.
                LARGE_INTEGER at;
                at.QuadPart = static_cast<LONGLONG>(written_);
                if (::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
            } else if (in_place_) {
                // What went to a device or standard output can't be taken back, so it is counted.
                written_ += done;
            }
            *why = System_Text(code);
            return false;
        }
        done += n;
    }
    written_ += done;
    return true;
}

bool OutputFile::Commit(std::string* why) {
    if (in_place_) {
        Close_Handle();
        return true;
    }
    HANDLE h = As_Handle(handle_);
    // Flushed before the move, so that the target's name never stands for data still in the cache.
    // On failure the temporary stays, for Keep_Partial or Discard.
    if (!::FlushFileBuffers(h)) {
        *why = System_Text(::GetLastError());
        return false;
    }
    // The file was opened without sharing, so it can't be renamed while this handle is open.
    Close_Handle();
    if (!::MoveFileExA(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *why = System_Text(::GetLastError());
        return false;
    }
    ::SetFileAttributesA(target_.c_str(), FILE_ATTRIBUTE_NORMAL);
    Release_Temporary();
    stored_ = true;  // flushed, and the move written through
    return true;
}

// True only when the records got the plain partial name. With a temporary, *path names where they
// ended up either way; without one it is the target, and *why is left untouched.
bool OutputFile::Keep_Partial(std::string* path, std::string* why) {
    if (temporary_.empty()) {
        *path = target_;
        return false;
    }
    Close_Handle();
    const std::string name = Name_Of(target_);
    const std::string partial =
        target_.substr(0, target_.size() - name.size()) + Partial_Name(name, kDefaultNameMax);
    const bool renamed = ::MoveFileExA(temporary_.c_str(), partial.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    *path = renamed ? partial : temporary_;
    if (!renamed) {
        *why = System_Text(::GetLastError());
        // Under its temporary's name a later run would take the file for a
        // killed writer's and remove it: the records go to the first free
        // numbered name instead, never over anything.
        for (unsigned n = 1; n <= kNumberedPartials; ++n) {
            const std::string numbered =
                target_.substr(0, target_.size() - name.size()) + Numbered_Partial_Name(name, n, kDefaultNameMax);
            // Without the replace flag a taken name fails, and the next number is tried. An error
            // other than taken or denied ends the search, with *path still naming the temporary.
            if (::MoveFileExA(temporary_.c_str(), numbered.c_str(), 0) != 0) {
                *path = numbered;
                break;
            }
            const DWORD err = ::GetLastError();
            if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS && err != ERROR_ACCESS_DENIED) break;
        }
    }
    ::SetFileAttributesA(path->c_str(), FILE_ATTRIBUTE_NORMAL);
    Release_Temporary();
    // Still false after a numbered name was found; *why then tells why the plain one failed.
    return renamed;
}

void OutputFile::Discard() {
    // Closed first, since the unshared handle would make the delete fail.
    Close_Handle();
    if (!temporary_.empty()) ::DeleteFileA(temporary_.c_str());
    Release_Temporary();
}

}  // namespace vek::cli
