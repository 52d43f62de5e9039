/*
 * Carries out the terminal's actions as pushes on the in-memory device, inside the host's own
 * write and read calls, with no thread or clock.
 */
#include "memory_peer.h"

namespace vek::sim {

void MemoryPeer::Perform(const Actions& actions, vek::mem::MemoryDevice& dev) {
    for (const Action& a : actions) {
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

void MemoryPeer::On_Host_Bytes(const std::uint8_t* bytes, std::size_t n, vek::mem::MemoryDevice& dev) {
    const Parity parity = Parity_From_Code(dev.settings.parity);
    for (std::size_t i = 0; i < n; ++i) {
        // A fresh list per byte queues each byte's answers before the next byte is fed.
        Actions out;
        line_.Feed(bytes[i], parity, out);
        Perform(out, dev);
    }
}

void MemoryPeer::On_Host_Read(vek::mem::MemoryDevice& dev) {
    // Without a pending gap, a read adds nothing to the queue.
    if (!line_.Wants_Gap()) return;
    Actions out;
    line_.Line_Gap(out);
    Perform(out, dev);
}

}  // namespace vek::sim
