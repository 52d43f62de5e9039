#include "link/link_state.h"

#include "link/serial_port.h"

namespace vek {

LinkState& Link() {
    static LinkState state;
    return state;
}

void Reset_Link_State() {
    LinkState& s = Link();
    Discard_Output();
    if (s.handle != nullptr && s.ops != nullptr) s.ops->close(s.handle);
    s = LinkState{};
}

}  // namespace vek
