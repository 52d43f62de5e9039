#include "context/context.h"

#include <cstdlib>

namespace vek::context_detail {
namespace {

// Part ids are few (one per state type); a fixed table keeps Slot free of
// allocation and locking on the hot path.
constexpr std::size_t kMaxParts = 32;

struct Table {
    PartBase* slots[kMaxParts] = {};
    std::size_t made_order[kMaxParts] = {};
    std::size_t made = 0;
};

Table& Parts() {
    static Table table;
    return table;
}

std::size_t g_next_id = 0;

}  // namespace

std::size_t Next_Part_Id() { return g_next_id++; }

PartBase*& Slot(std::size_t id) {
    Table& t = Parts();
    // An id past the table is a build with too many part types: fail loudly
    // in tests rather than write past the table.
    if (id >= kMaxParts) std::abort();
    return t.slots[id];
}

void Fill(std::size_t id, PartBase* part) {
    Table& t = Parts();
    PartBase*& slot = Slot(id);
    if (slot != nullptr) {
        // Made meanwhile by a constructor that used its own part: keep that one.
        delete part;
        return;
    }
    // Recorded when the slot is filled, so Reset_Library knows the order in
    // which parts came to exist.
    t.made_order[t.made++] = id;
    slot = part;
}

}  // namespace vek::context_detail

namespace vek {

void Reset_Library() {
    using namespace context_detail;
    Table& t = Parts();
    while (t.made > 0) {
        const std::size_t id = t.made_order[--t.made];
        PartBase* part = t.slots[id];
        t.slots[id] = nullptr;
        delete part;
    }
}

}  // namespace vek
