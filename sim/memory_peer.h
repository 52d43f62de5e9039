// The simulated terminal behind the library's in-memory device: every byte
// the host writes goes through the terminal, and its answers are queued for
// the host's next reads. A delay (slow fault) becomes a silence marker, so
// the host's read times out and the late bytes wait behind it; a hang-up
// makes the device's reads fail.
#pragma once
#include "device/memory/memory_device.h"
#include "terminal.h"

namespace vek::sim {

class MemoryPeer : public vek::mem::Peer {
public:
    explicit MemoryPeer(Terminal terminal) : terminal_(std::move(terminal)) {}
    void On_Host_Bytes(const std::uint8_t* bytes, std::size_t n, vek::mem::MemoryDevice& dev) override;
    Terminal& Term() { return terminal_; }

private:
    Terminal terminal_;
};

}  // namespace vek::sim
