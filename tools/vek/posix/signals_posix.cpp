// POSIX signal handling of the tool (signals.h). Everything a handler
// touches lives in fixed areas and is read with async-signal-safe calls
// only (unlink, write, sigaction, raise, _exit).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "../signals.h"

namespace vek::cli {
namespace {

// One a terminal vek collect works at once, and a few more.
constexpr int kSlots = 264;
constexpr std::size_t kPathMax = 4096;

// A slot is free (0), being filled by the thread that took it (1), or holds
// a path (2). Lock-free atomics, so the handlers may read them.
enum : int { kFree = 0, kFilling = 1, kHeld = 2 };
char g_paths[kSlots][kPathMax];
std::atomic<int> g_used[kSlots];
// Scopes open now, on any thread: vek collect holds one over all its
// workers, each upload one of its own.
std::atomic<int> g_scopes{0};
std::atomic<int> g_interrupted{0};
// Threads between Begin_Temporary and End_Temporary, and whether an ending
// signal has begun removing the temporaries: a handler on one thread must
// not miss a file another thread has made and not yet registered.
std::atomic<int> g_making{0};
std::atomic<int> g_ending{0};
std::once_flag g_installed;
static_assert(std::atomic<int>::is_always_lock_free);
// What the first Ctrl-C prints; set by the outermost scope.
std::atomic<const char*> g_said{""};
static_assert(std::atomic<const char*>::is_always_lock_free);

void Remove_Temporaries() {
    // No temporary is made from now on; one being made is waited for (its
    // thread has these signals blocked, so it is never this one).
    g_ending.store(1);
    while (g_making.load() != 0) {
    }
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i].load() == kHeld) ::unlink(g_paths[i]);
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
    if (g_scopes.load() != 0 && g_interrupted.exchange(1) == 0) {
        Say(g_said.load());
        return;
    }
    Remove_Temporaries();
    if (g_scopes.load() != 0) ::_exit(kInterruptedStatus);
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
    std::call_once(g_installed, [] {
        Take(SIGTERM, On_Ending_Signal);
        Take(SIGPIPE, On_Ending_Signal);
        Take(SIGHUP, On_Ending_Signal);
        Take(SIGINT, On_Ctrl_C);
    });
}

}  // namespace

int Remember_Temporary(const char* path) {
    Install();
    const std::size_t n = std::strlen(path);
    if (n >= kPathMax) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!g_used[i].compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(g_paths[i], path, n + 1);
        g_used[i].store(kHeld);  // the name before the mark
        return i;
    }
    return -1;
}

void Forget_Temporary(int slot) {
    if (slot >= 0 && slot < kSlots) g_used[slot].store(kFree);
}

namespace {
// The calling thread's signal mask before Begin_Temporary.
thread_local sigset_t t_mask_before;
}  // namespace

void Begin_Temporary() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int sig : {SIGTERM, SIGPIPE, SIGHUP, SIGINT}) sigaddset(&ending, sig);
    ::pthread_sigmask(SIG_BLOCK, &ending, &t_mask_before);
    Install();
    g_making.fetch_add(1);
    if (g_ending.load() == 0) return;
    g_making.fetch_sub(1);
    // The tool is ending by a signal on another thread.
    for (;;) ::pause();
}

void End_Temporary() {
    g_making.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &t_mask_before, nullptr);
}

// Only the outermost scope starts afresh: a worker's upload beginning after
// a Ctrl-C must not forget it.
InterruptScope::InterruptScope(const char* said) {
    Install();
    if (g_scopes.fetch_add(1) == 0) {
        g_said.store(said);
        g_interrupted.store(0);
    }
}

InterruptScope::~InterruptScope() { g_scopes.fetch_sub(1); }

bool Interrupt_Requested() { return g_interrupted.load() != 0; }

}  // namespace vek::cli
