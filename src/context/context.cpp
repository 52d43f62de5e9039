#include "context/context.h"

#include <cstdlib>
#include <mutex>

namespace vek::context_detail {
namespace {

// Part ids are few (one per state type); a fixed table keeps the hot path
// free of allocation and locking.
constexpr std::size_t kMaxParts = 32;

struct Table {
    Slot slots[kMaxParts] = {};
    std::size_t made_order[kMaxParts] = {};
    std::size_t made = 0;
};

Table& Parts() {
    static Table table;
    return table;
}

// Held while a part is made or the parts are destroyed. Recursive: a part's
// constructor may use other parts, which are then made first.
std::recursive_mutex& Creation_Lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::atomic<std::size_t> g_next_id{0};

}  // namespace

std::size_t Next_Part_Id() { return g_next_id.fetch_add(1, std::memory_order_relaxed); }

Slot& Slot_At(std::size_t id) {
    // An id past the table is a build with too many part types: fail loudly
    // in tests rather than write past the table.
    if (id >= kMaxParts) std::abort();
    return Parts().slots[id];
}

PartBase* Make(std::size_t id, PartBase* (*make)()) {
    const std::lock_guard<std::recursive_mutex> lock(Creation_Lock());
    Slot& slot = Slot_At(id);
    // Another thread may have made it while this one waited for the lock.
    if (PartBase* made = slot.load(std::memory_order_acquire)) return made;
    PartBase* part = make();
    // Made meanwhile by a constructor that used its own part: keep that one.
    if (PartBase* made = slot.load(std::memory_order_acquire)) {
        delete part;
        return made;
    }
    // Recorded when the slot is filled, so Reset_Library knows the order in
    // which parts came to exist.
    Table& t = Parts();
    t.made_order[t.made++] = id;
    slot.store(part, std::memory_order_release);
    return part;
}

}  // namespace vek::context_detail

namespace vek {

void Reset_Library() {
    using namespace context_detail;
    const std::lock_guard<std::recursive_mutex> lock(Creation_Lock());
    Table& t = Parts();
    while (t.made > 0) {
        const std::size_t id = t.made_order[--t.made];
        delete t.slots[id].exchange(nullptr, std::memory_order_acq_rel);
    }
}

}  // namespace vek
