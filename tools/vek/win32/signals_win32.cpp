// Windows signal handling of the tool (signals.h): the console control
// handler runs on a thread of its own, so it may delete files directly.
#include <cstring>

#include "../signals.h"
#include "system_text.h"

namespace vek::cli {
namespace {

// One a terminal vek collect works at once, and a few more.
constexpr int kSlots = 264;

// A slot is free (0), being filled by the thread that took it (1), or holds
// a path (2).
constexpr LONG kFree = 0;
constexpr LONG kFilling = 1;
constexpr LONG kHeld = 2;
char g_paths[kSlots][MAX_PATH];
volatile LONG g_used[kSlots];
// Scopes open now, on any thread: vek collect holds one over all its
// workers, each upload one of its own.
volatile LONG g_scopes = 0;
volatile LONG g_interrupted = 0;
// Threads between Begin_Temporary and End_Temporary, and whether the handler
// has begun removing the temporaries: it must not miss a file made and not
// yet registered.
volatile LONG g_making = 0;
volatile LONG g_ending = 0;
INIT_ONCE g_installed = INIT_ONCE_STATIC_INIT;
// What the first Ctrl-C prints; set by the outermost scope.
const char* volatile g_said = "";

void Remove_Temporaries() {
    // No temporary is made from now on; one being made is waited for.
    ::InterlockedExchange(&g_ending, 1);
    while (::InterlockedCompareExchange(&g_making, 0, 0) != 0) ::Sleep(0);
    for (int i = 0; i < kSlots; ++i) {
        if (::InterlockedCompareExchange(&g_used[i], kHeld, kHeld) == kHeld) ::DeleteFileA(g_paths[i]);
    }
}

BOOL WINAPI On_Console_Event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        if (g_scopes != 0 && ::InterlockedExchange(&g_interrupted, 1) == 0) {
            const char* said = g_said;
            DWORD n = 0;
            ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), said, static_cast<DWORD>(std::strlen(said)), &n, nullptr);
            return TRUE;
        }
        Remove_Temporaries();
        if (g_scopes != 0) ::ExitProcess(kInterruptedStatus);
        return FALSE;  // the default handler ends the process
    }
    Remove_Temporaries();  // the console is closing, or the session ending
    return FALSE;
}

BOOL CALLBACK Install_Once(PINIT_ONCE, PVOID, PVOID*) {
    ::SetConsoleCtrlHandler(On_Console_Event, TRUE);
    return TRUE;
}

void Install() { ::InitOnceExecuteOnce(&g_installed, Install_Once, nullptr, nullptr); }

}  // namespace

int Remember_Temporary(const char* path) {
    Install();
    const std::size_t n = std::strlen(path);
    if (n >= MAX_PATH) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (::InterlockedCompareExchange(&g_used[i], kFilling, kFree) != kFree) continue;
        std::memcpy(g_paths[i], path, n + 1);
        ::InterlockedExchange(&g_used[i], kHeld);
        return i;
    }
    return -1;
}

void Forget_Temporary(int slot) {
    if (slot >= 0 && slot < kSlots) ::InterlockedExchange(&g_used[slot], kFree);
}

void Begin_Temporary() {
    Install();
    ::InterlockedIncrement(&g_making);
    if (::InterlockedCompareExchange(&g_ending, 0, 0) == 0) return;
    ::InterlockedDecrement(&g_making);
    ::Sleep(INFINITE);  // the tool is ending
}

void End_Temporary() { ::InterlockedDecrement(&g_making); }

// Only the outermost scope starts afresh: a worker's upload beginning after
// a Ctrl-C must not forget it.
InterruptScope::InterruptScope(const char* said) {
    Install();
    if (::InterlockedIncrement(&g_scopes) == 1) {
        g_said = said;
        ::InterlockedExchange(&g_interrupted, 0);
    }
}

InterruptScope::~InterruptScope() { ::InterlockedDecrement(&g_scopes); }

bool Interrupt_Requested() { return g_interrupted != 0; }

}  // namespace vek::cli
