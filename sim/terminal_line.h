// The line the simulated terminals sit on: one terminal point to point, or
// several on a multi-drop line, each answering only once selected.
//
// Multi-drop: until selected, no terminal answers anything. The host wakes
// the line with SYN 'M' 'D' sent with space parity, then selects one
// terminal with SYN ENQ and its identifier (up to 8 characters, no
// terminator) sent with mark parity. The frame ends after 8 identifier
// characters, at a byte of another parity, or when the line has been quiet
// for kFrameGapMs (the host paces its bytes 25 ms apart and then waits for
// the answer). The terminal whose identifier (the first 8 characters of its
// current one, which "CI" can change) matches answers ACK and is selected;
// no match, no answer. The selected terminal then talks as on a point-to-
// point line, whatever the parity. The start sequence is told by its SYN
// (the host reconfigures its port right after 'D'). Frames with the wrong
// parity, a
// selection before the line was woken, and SYN in the middle of a command
// text or block are not frames: a real line would garble them. A new start
// sequence deselects; a further selection needs one.
//
// Parity is what the transport saw the host's port configured with when the
// byte arrived; the state machine itself stays free of the OS.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "terminal.h"

namespace vek::sim {

enum class Parity : std::uint8_t { Unknown, None, Odd, Even, Mark, Space };

// The port's parity code: 0 none, 1 odd, 2 even, 3 mark, 4 space.
Parity Parity_From_Code(int code);

// Quiet time that ends a selection frame.
inline constexpr std::uint32_t kFrameGapMs = 200;

class TerminalLine {
public:
    // Point to point: the terminal sees every byte, parity ignored.
    TerminalLine(Terminal terminal);  // NOLINT: a line of one terminal is the common case
    // Multi-drop: each terminal answers to the identifier in its state.
    static TerminalLine Multi_Drop(std::vector<Terminal> terminals);

    void Feed(std::uint8_t byte, Parity parity, Actions& out);
    Actions Feed(const std::vector<std::uint8_t>& bytes, Parity parity);
    // True while a frame can still be ended by a quiet line; the transport
    // then calls Line_Gap once the line has been quiet for kFrameGapMs.
    bool Wants_Gap() const { return scan_ != Scan::None; }
    void Line_Gap(Actions& out);
    // The host reopened its port: the terminal that talks forgets a partial
    // exchange. Whether the line is woken and who is selected stays, since a
    // multi-drop host opens the port anew for every frame.
    void Reset_Line();

    bool Is_Multi_Drop() const { return multi_drop_; }
    bool Awake() const { return awake_; }
    // Index of the selected terminal, -1 for none (always 0 point to point).
    int Selected() const { return selected_; }
    std::size_t Size() const { return terminals_.size(); }
    Terminal& At(std::size_t i) { return terminals_.at(i); }
    const Terminal& At(std::size_t i) const { return terminals_.at(i); }
    // The terminal with this identifier, or null.
    Terminal* Find(const std::string& identifier);
    const LineFormat& Format() const { return terminals_.front().Format(); }

private:
    enum class Scan { None, StartM, StartD, SelectEnq, Identifier };
    TerminalLine() = default;
    void End_Selection(Actions& out);

    std::vector<Terminal> terminals_;
    bool multi_drop_ = false;
    int selected_ = 0;
    bool awake_ = false;
    Scan scan_ = Scan::None;
    std::string identifier_;
};

}  // namespace vek::sim
