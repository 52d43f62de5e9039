#include "memory_peer.h"

namespace vek::sim {

void MemoryPeer::On_Host_Bytes(const std::uint8_t* bytes, std::size_t n, vek::mem::MemoryDevice& dev) {
    for (std::size_t i = 0; i < n; ++i) {
        for (const Action& a : terminal_.Feed(bytes[i])) {
            switch (a.kind) {
            case Action::Kind::Byte:
                if (a.parity_error) dev.Push_Parity_Error(a.value); else dev.Push(a.value);
                break;
            case Action::Kind::Delay:
                dev.Push_Silence();
                break;
            case Action::Kind::HangUp:
                dev.fail_read = true;
                break;
            }
        }
    }
}

}  // namespace vek::sim
