// The simulated terminal behind the library's in-memory device: every byte
// the host writes goes through the terminal, and its answers are queued for
// the host's next reads. A delay (slow fault) becomes a silence marker, so
// the host's read times out and the late bytes wait behind it; a hang-up
// makes the device's reads fail. Each byte carries the parity the host's
// port is configured with at the time of the write.
#pragma once
#include "device/memory/memory_device.h"
#include "terminal.h"
#include "terminal_line.h"

namespace vek::sim {

class MemoryPeer : public vek::mem::Peer {
public:
    // A Terminal converts to a point-to-point line.
    explicit MemoryPeer(TerminalLine line) : line_(std::move(line)) {}
    void On_Host_Bytes(const std::uint8_t* bytes, std::size_t n, vek::mem::MemoryDevice& dev) override;
    // The host reads: it has stopped writing, so a selection frame waiting
    // for a quiet line is over.
    void On_Host_Read(vek::mem::MemoryDevice& dev) override;
    Terminal& Term() { return line_.At(0); }
    TerminalLine& Line() { return line_; }

private:
    void Perform(const Actions& actions, vek::mem::MemoryDevice& dev);
    TerminalLine line_;
};

}  // namespace vek::sim
