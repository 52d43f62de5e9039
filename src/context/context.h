// The one library context: every piece of process-wide state the library
// keeps (link state, output queue, hooks, each subsystem's transfer state,
// the backend registry) is a part of it, so one call puts all of it back to
// the load-time state. A part is any default-constructible type; it is made
// on first use and destroyed by Reset_Library, so a test or a fuzz input
// always starts from a fresh library.
//
// Making parts is thread-safe: the first uses of two parts (or of one) from
// two threads at once each get their own whole part, and a part is made
// once. Using a part once made is the caller's to serialise (the exports'
// guard does).
//
// Each subsystem names its own part type in its own folder; no other folder
// touches it.
#pragma once
#include <atomic>
#include <cstddef>

namespace vek {

namespace context_detail {

struct PartBase {
    virtual ~PartBase() = default;
};

template <class T>
struct Holder final : PartBase {
    T value{};
};

// A small dense id per part type, handed out once per type from any thread.
std::size_t Next_Part_Id();

template <class T>
std::size_t Part_Id() {
    static const std::size_t id = Next_Part_Id();
    return id;
}

using Slot = std::atomic<PartBase*>;

// The slot of part id (null when not made yet or after a reset). Its
// address never changes (a fixed table), so a part type looks it up once.
Slot& Slot_At(std::size_t id);

// Makes the part of slot id with make() under the creation lock, unless it
// was made meanwhile; either way returns the part now in the slot.
PartBase* Make(std::size_t id, PartBase* (*make)());

template <class T>
PartBase* Make_Holder() {
    return new Holder<T>();
}

template <class T>
Slot& Slot_Of() {
    static Slot& slot = Slot_At(Part_Id<T>());
    return slot;
}

}  // namespace context_detail

// The part of type T, made on first use. The hot path is one load and a
// test: parts are looked up on every byte read and written. The first use
// is kept out of line so that this stays small enough to be inlined.
template <class T>
T& Part() {
    context_detail::PartBase* part = context_detail::Slot_Of<T>().load(std::memory_order_acquire);
    if (part == nullptr) [[unlikely]] {
        part = context_detail::Make(context_detail::Part_Id<T>(), &context_detail::Make_Holder<T>);
    }
    return static_cast<context_detail::Holder<T>*>(part)->value;
}

// Destroys every part, newest first (so a link part made after the registry
// closes its port while the registry still exists), leaving the library as
// it was at load. Not to be called while another thread uses the library.
void Reset_Library();

}  // namespace vek
