// The one library context: every piece of process-wide state the library
// keeps (link state, output queue, hooks, each subsystem's transfer state,
// the backend registry) is a part of it, so one call puts all of it back to
// the load-time state. A part is any default-constructible type; it is made
// on first use and destroyed by Reset_Library, so a test or a fuzz input
// always starts from a fresh library.
//
// Each subsystem names its own part type in its own folder; no other folder
// touches it.
#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <cstdlib>

namespace vek {

namespace context_detail {

struct PartBase {
    virtual ~PartBase() = default;
};

template <class T>
struct Holder final : PartBase {
    T value{};
};

// A small dense id per part type, handed out on first use.
std::size_t Next_Part_Id();

template <class T>
std::size_t Part_Id() {
    static const std::size_t id = Next_Part_Id();
    return id;
}

// The slot of part id (null when not made yet or after a reset). Its
// address never changes (a fixed table), so a part type looks it up once.
PartBase*& Slot(std::size_t id);
// Puts a part just made into its slot and records the order parts were made in.
void Fill(std::size_t id, PartBase* part);

template <class T>
PartBase** Slot_Of() {
    static PartBase** const slot = &Slot(Part_Id<T>());
    return slot;
}

// The first use of a part: kept out of Part() so that the hot path stays
// small enough to be inlined where it is used.
template <class T>
PartBase* Make() {
    PartBase* part = new Holder<T>();
    Fill(Part_Id<T>(), part);
    return part;
}

}  // namespace context_detail

// The part of type T, made on first use. The hot path is one load and a
// test: parts are looked up on every byte read and written.
template <class T>
T& Part() {
    context_detail::PartBase* part = *context_detail::Slot_Of<T>();
    if (part == nullptr) [[unlikely]] part = context_detail::Make<T>();
    return static_cast<context_detail::Holder<T>*>(part)->value;
}

// Destroys every part, newest first (so a link part made after the registry
// closes its port while the registry still exists), leaving the library as
// it was at load.
void Reset_Library();

}  // namespace vek
