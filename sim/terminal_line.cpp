#include "terminal_line.h"

#include "control_chars.h"

namespace vek::sim {
namespace ctl = vek::ctl;

namespace {
constexpr std::size_t kIdentifierMax = 8;
}

Parity Parity_From_Code(int code) {
    switch (code) {
    case 0: return Parity::None;
    case 1: return Parity::Odd;
    case 2: return Parity::Even;
    case 3: return Parity::Mark;
    case 4: return Parity::Space;
    default: return Parity::Unknown;
    }
}

TerminalLine::TerminalLine(Terminal terminal) { terminals_.push_back(std::move(terminal)); }

TerminalLine TerminalLine::Multi_Drop(std::vector<Terminal> terminals) {
    TerminalLine line;
    line.terminals_ = std::move(terminals);
    line.multi_drop_ = true;
    line.selected_ = -1;
    return line;
}

Terminal* TerminalLine::Find(const std::string& identifier) {
    for (auto& t : terminals_)
        if (t.State().identifier == identifier) return &t;
    return nullptr;
}

Actions TerminalLine::Feed(const std::vector<std::uint8_t>& bytes, Parity parity) {
    Actions out;
    for (auto b : bytes) Feed(b, parity, out);
    return out;
}

void TerminalLine::Reset_Line() {
    if (selected_ >= 0) terminals_[static_cast<std::size_t>(selected_)].Reset_Line();
}

void TerminalLine::End_Selection(Actions& out) {
    scan_ = Scan::None;
    if (!awake_) return;
    for (std::size_t i = 0; i < terminals_.size(); ++i) {
        Terminal& t = terminals_[i];
        if (t.State().identifier.empty() || t.State().identifier.substr(0, kIdentifierMax) != identifier_) continue;
        selected_ = static_cast<int>(i);
        awake_ = false;
        t.Reset_Line();
        t.Answer_Selection(out);
        return;
    }
}

void TerminalLine::Line_Gap(Actions& out) {
    if (scan_ == Scan::Identifier) End_Selection(out);
    else scan_ = Scan::None;  // a start sequence or selection cut short
}

void TerminalLine::Feed(std::uint8_t byte, Parity parity, Actions& out) {
    if (!multi_drop_) {
        terminals_.front().Feed(byte, out);
        return;
    }
    const std::uint8_t b = static_cast<std::uint8_t>(byte & Format().Mask());
    // A frame in progress takes the byte if it fits; otherwise the frame is
    // dropped (or, for an identifier, ended) and the byte is taken as new.
    switch (scan_) {
    case Scan::None:
        break;
    // The start sequence is told by its SYN at space parity. The host
    // closes its port right after 'D' and opens it again at mark parity for
    // the selection, so by the time a transport looks, the port may already
    // say mark for bytes that went out at space: they are taken as sent.
    case Scan::StartM:
        scan_ = Scan::None;
        if (b == 'M') {
            scan_ = Scan::StartD;
            return;
        }
        break;
    case Scan::StartD:
        scan_ = Scan::None;
        if (b == 'D') {
            // Woken: whoever talked is deselected, all listen for a selection.
            awake_ = true;
            selected_ = -1;
            return;
        }
        break;
    case Scan::SelectEnq:
        scan_ = Scan::None;
        if (parity == Parity::Mark && b == ctl::ENQ) {
            scan_ = Scan::Identifier;
            identifier_.clear();
            return;
        }
        break;
    case Scan::Identifier:
        if (parity == Parity::Mark) {
            identifier_ += static_cast<char>(b);
            if (identifier_.size() == kIdentifierMax) End_Selection(out);
            return;
        }
        End_Selection(out);
        break;
    }
    Terminal* talking = selected_ >= 0 ? &terminals_[static_cast<std::size_t>(selected_)] : nullptr;
    if (b == ctl::SYN && (talking == nullptr || !talking->Receiving_Data())) {
        if (parity == Parity::Space) {
            scan_ = Scan::StartM;
            return;
        }
        if (parity == Parity::Mark) {
            scan_ = Scan::SelectEnq;
            return;
        }
    }
    if (talking != nullptr) talking->Feed(b, out);
}

}  // namespace vek::sim
