// POSIX signal handling of the tool (signals.h). Everything a handler
// touches lives in fixed areas and is read with async-signal-safe calls
// only (unlink, write, sigaction, raise, _exit).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "../signals.h"

namespace vek::cli {
namespace {

constexpr int kSlots = 8;
constexpr std::size_t kPathMax = 4096;

char g_paths[kSlots][kPathMax];
volatile std::sig_atomic_t g_used[kSlots];
volatile std::sig_atomic_t g_in_scope = 0;
volatile std::sig_atomic_t g_interrupted = 0;
bool g_installed = false;

void Remove_Temporaries() {
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i] != 0) ::unlink(g_paths[i]);
    }
}

void Say(const char* text) {
    // Nothing to do when stderr is gone.
    const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)n;
}

// The signal's own ending, after the temporaries are gone.
[[noreturn]] void End_By(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // only if the default action did not end it
}

extern "C" void On_Ending_Signal(int sig) {
    Remove_Temporaries();
    End_By(sig);
}

extern "C" void On_Ctrl_C(int sig) {
    if (g_in_scope != 0 && g_interrupted == 0) {
        g_interrupted = 1;
        Say("\nvek: stopping at the next record (Ctrl-C again to quit at once)\n");
        return;
    }
    Remove_Temporaries();
    if (g_in_scope != 0) ::_exit(kInterruptedStatus);
    End_By(sig);
}

// A signal ignored by whoever started the tool (nohup, a service manager)
// stays ignored.
void Take(int sig, void (*handler)(int)) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

void Install() {
    if (g_installed) return;
    g_installed = true;
    Take(SIGTERM, On_Ending_Signal);
    Take(SIGPIPE, On_Ending_Signal);
    Take(SIGHUP, On_Ending_Signal);
    Take(SIGINT, On_Ctrl_C);
}

}  // namespace

int Remember_Temporary(const char* path) {
    Install();
    const std::size_t n = std::strlen(path);
    if (n >= kPathMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i] != 0) continue;
        std::memcpy(g_paths[i], path, n + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the name before the mark
        g_used[i] = 1;
        return i;
    }
    return -1;
}

void Forget_Temporary(int slot) {
    if (slot >= 0 && slot < kSlots) g_used[slot] = 0;
}

InterruptScope::InterruptScope() {
    Install();
    g_interrupted = 0;
    g_in_scope = 1;
}

InterruptScope::~InterruptScope() { g_in_scope = 0; }

bool Interrupt_Requested() { return g_interrupted != 0; }

}  // namespace vek::cli
