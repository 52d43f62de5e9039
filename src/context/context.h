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

// The slot of part id (null when not made yet or after a reset).
PartBase*& Slot(std::size_t id);

}  // namespace context_detail

// The part of type T, made on first use.
template <class T>
T& Part() {
    context_detail::PartBase*& slot = context_detail::Slot(context_detail::Part_Id<T>());
    if (slot == nullptr) slot = new context_detail::Holder<T>();
    return static_cast<context_detail::Holder<T>*>(slot)->value;
}

// Destroys every part, newest first (so a link part made after the registry
// closes its port while the registry still exists), leaving the library as
// it was at load.
void Reset_Library();

}  // namespace vek
