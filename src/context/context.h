// A library context: every piece of state one link keeps (link state,
// output queue, hooks, each subsystem's transfer state, the system error
// text) is a part of it. The classic API works on the default context; each
// link handle owns a context of its own. A part is any default-constructible
// type; it is made on first use and destroyed with its context (or by
// Reset_Library for the default one), so a test or a fuzz input always
// starts from a fresh library.
//
// A call finds its context through a per-thread pointer: the exports set it
// for the duration of a call (Context_Scope) and it points at the default
// context otherwise, so code that calls internals directly (unit tests,
// fuzz targets) works on the default context as before.
//
// Making parts is thread-safe as every use of a context is: a part's id is
// its place in context/parts.h, fixed at compile time, and a context's parts are made
// and used under its call lock (the exports' guard takes it), so two
// threads never make or use one context's part at once; different contexts
// share no slot.
//
// Each subsystem defines its own part type in its own folder; no other
// folder touches it. context/parts.h lists them all.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>

#include "context/parts.h"

namespace vek {

namespace context_detail {

struct PartBase {
    virtual ~PartBase() = default;
};

template <class T>
struct Holder final : PartBase {
    T value{};
};

// Part ids are few (one per state type); a fixed table keeps a part's
// lookup free of allocation and locking on the hot path.
inline constexpr std::size_t kMaxParts = 32;
static_assert(Parts::kCount <= kMaxParts, "every listed part has a slot");

template <class T>
constexpr std::size_t Part_Id() {
    return Parts::kIndex<T>;
}

}  // namespace context_detail

class Context {
public:
    // Constant-initialized where std::mutex is (so the default context
    // exists before any other static is made); not required, since some
    // thread libraries' mutexes are made at run time.
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    // Not virtual and not freeing: the default context lives as long as the
    // process and is never torn down at exit (a port it holds is let go by
    // the system). Owners of other contexts call Clear() first.
    ~Context() = default;

    // Destroys every part, newest first (a part made after another may use
    // it in its destructor), leaving the context as it was when made.
    void Clear();

    // Serializes the calls on this context; parts are made under it.
    std::mutex& Call_Lock() { return call_lock_; }
    // A host's request that the one-call download running on this context
    // stop before its next block. Apart from the parts and the lock: it is
    // set from a progress handler, another thread or a signal handler while
    // the call runs.
    std::atomic<bool>& Stop_Request() { return stop_request_; }

    context_detail::PartBase* Slot(std::size_t id) const { return slots_[id]; }
    // Puts a part just made into its slot and records the order parts were made in.
    context_detail::PartBase* Fill(std::size_t id, context_detail::PartBase* part);

private:
    std::mutex call_lock_;
    std::atomic<bool> stop_request_{false};
    context_detail::PartBase* slots_[context_detail::kMaxParts] = {};
    unsigned char made_order_[context_detail::kMaxParts] = {};
    std::size_t made_ = 0;
};

// The context of the classic API.
Context& Default_Context();

namespace context_detail {

extern Context g_default_context;

// Looked up on every byte: in a shared library the general TLS model costs
// a call per access, the initial-exec one a single load. Its one pointer
// fits the static TLS that dlopen keeps spare.
#if defined(__ELF__)
#define VEK_HOT_TLS [[gnu::tls_model("initial-exec")]]
#else
#define VEK_HOT_TLS
#endif

// The context calls on this thread work on; never null.
VEK_HOT_TLS extern thread_local constinit Context* t_current;

// The first use of a part: kept out of Part() so that the hot path stays
// small enough to be inlined where it is used.
template <class T>
PartBase* Make(Context& context) {
    return context.Fill(Part_Id<T>(), new Holder<T>());
}

}  // namespace context_detail

inline Context& Default_Context() { return context_detail::g_default_context; }
inline Context& Current_Context() { return *context_detail::t_current; }

// Makes context the current one on this thread until the scope ends, then
// puts back the one before.
class Context_Scope {
public:
    explicit Context_Scope(Context& context) : before_(context_detail::t_current) {
        context_detail::t_current = &context;
    }
    ~Context_Scope() { context_detail::t_current = before_; }
    Context_Scope(const Context_Scope&) = delete;
    Context_Scope& operator=(const Context_Scope&) = delete;

private:
    Context* before_;
};

// The part of type T in the current context, made on first use. The hot
// path is a thread-local load, an indexed load and a test: parts are looked
// up on every byte read and written.
template <class T>
T& Part() {
    static_assert(context_detail::Parts::kHas<T>, "a context part is listed in context/parts.h");
    Context& context = *context_detail::t_current;
    context_detail::PartBase* part = context.Slot(context_detail::Part_Id<T>());
    if (part == nullptr) [[unlikely]] part = context_detail::Make<T>(context);
    return static_cast<context_detail::Holder<T>*>(part)->value;
}

// Puts the default context back to its load-time state and forgets the
// registered backends (defined beside the backend registry, which is the
// process's, not a context's).
void Reset_Library();

}  // namespace vek
