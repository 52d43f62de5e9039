// Windows signal handling of the tool (signals.h): the console control
// handler runs on a thread of its own, so it may delete files directly.
#include <cstring>

#include "../signals.h"
#include "system_text.h"

namespace vek::cli {
namespace {

constexpr int kSlots = 8;

char g_paths[kSlots][MAX_PATH];
volatile LONG g_used[kSlots];
volatile LONG g_in_scope = 0;
volatile LONG g_interrupted = 0;
bool g_installed = false;

void Remove_Temporaries() {
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i] != 0) ::DeleteFileA(g_paths[i]);
    }
}

BOOL WINAPI On_Console_Event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (g_in_scope != 0 && ::InterlockedExchange(&g_interrupted, 1) == 0) {
            static const char kText[] = "\nvek: stopping at the next record (Ctrl-C again to quit at once)\n";
            DWORD n = 0;
            ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), kText, sizeof kText - 1, &n, nullptr);
            return TRUE;
        }
        Remove_Temporaries();
        if (g_in_scope != 0) ::ExitProcess(kInterruptedStatus);
        return FALSE;  // the default handler ends the process
    }
    Remove_Temporaries();  // the console is closing, or the session ending
    return FALSE;
}

void Install() {
    if (g_installed) return;
    g_installed = true;
    ::SetConsoleCtrlHandler(On_Console_Event, TRUE);
}

}  // namespace

int Remember_Temporary(const char* path) {
    Install();
    const std::size_t n = std::strlen(path);
    if (n >= MAX_PATH) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i] != 0) continue;
        std::memcpy(g_paths[i], path, n + 1);
        ::InterlockedExchange(&g_used[i], 1);
        return i;
    }
    return -1;
}

void Forget_Temporary(int slot) {
    if (slot >= 0 && slot < kSlots) ::InterlockedExchange(&g_used[slot], 0);
}

InterruptScope::InterruptScope() {
    Install();
    ::InterlockedExchange(&g_interrupted, 0);
    ::InterlockedExchange(&g_in_scope, 1);
}

InterruptScope::~InterruptScope() { ::InterlockedExchange(&g_in_scope, 0); }

bool Interrupt_Requested() { return g_interrupted != 0; }

}  // namespace vek::cli
