#include "context/context.h"

namespace vek {

namespace context_detail {

Context g_default_context;
VEK_HOT_TLS thread_local constinit Context* t_current = &g_default_context;

}  // namespace context_detail

context_detail::PartBase* Context::Fill(std::size_t id, context_detail::PartBase* part) {
    if (slots_[id] != nullptr) {
        // Made meanwhile by a constructor that used its own part: keep that one.
        delete part;
        return slots_[id];
    }
    made_order_[made_++] = static_cast<unsigned char>(id);
    slots_[id] = part;
    return part;
}

void Context::Clear() {
    // The parts' destructors run with this context current, so that one
    // which reaches another part (a link letting go of its port) finds its own.
    Context_Scope scope(*this);
    while (made_ > 0) {
        const std::size_t id = made_order_[--made_];
        context_detail::PartBase* part = slots_[id];
        slots_[id] = nullptr;
        delete part;
    }
}

}  // namespace vek
