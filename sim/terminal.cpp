/*
 * Plays the terminal's side of a byte dialogue as a state machine. Feed takes one host byte, moves
 * mode_ and appends the answer to an Actions list for the caller to play. At ETX the collected
 * text goes to Dispatch, which answers the frame and may open a longer exchange: a text reply, a
 * counted block either way, a section download or a file upload. Answers leave through Emit, where
 * fault rules may change them, so the next state often hangs on its result or on last_sent_.
 * Reset_Line drops a partial exchange but keeps state_, and after a hang-up no input has an
 * effect.
 */
#include "terminal.h"

#include <algorithm>
#include <cstdio>

#include "checksum.h"
#include "control_chars.h"

namespace vek::sim {
namespace ctl = vek::ctl;

namespace {

// Longest command text kept. A further byte sets text_overflow_ instead, and Dispatch then refuses
// the whole frame.
constexpr std::size_t kMaxCommand = 255;
constexpr std::uint32_t kDefaultSlowMs = 2000;
// With nine files: 200 for the padded file table, 24 for date, time and identifier, 8 for the
// name, 5 + 5 for the two counts and 9 flags. It serves as a reserve size and does not enforce the
// length.
constexpr std::size_t kStatusLength = 251;

// Cuts or pads to exactly `width`, so that whatever follows keeps its column.
std::string Fixed(const Bytes& text, std::size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// Clamped before printing, as "%0*zu" pads but never cuts: 42 with width 5 gives "00042", and
// 120000 with max 99999 gives "99999" rather than a sixth digit that would shift the columns.
std::string Digits(std::size_t value, int width, std::size_t max) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*zu", width, std::min(value, max));
    return buf;
}

// Bytes that would end a text reply early, or that the host reads as a
// terminator, must not appear inside one.
std::string Reply_Safe(std::string s) {
    for (char& c : s) {
        auto u = static_cast<unsigned char>(c);
        // Replaced one for one, not removed, so fixed columns stay in place.
        if (u == ctl::STX || u == ctl::ETX || u == 0x7F || u == 0xFF) c = '?';
    }
    return s;
}

// Checks length and digit alone; the caller has already matched the two-letter code. Passing this
// test is what makes cmd[2] - '0' usable as a file index.
bool Is_Designator(const std::string& cmd) {
    return cmd.size() == 3 && cmd[2] >= '0' && cmd[2] <= '8';
}

// A garbled header count must not make the terminal expect (and keep) an
// absurd number of blocks; no real section comes near this.
constexpr std::size_t kMaxSectionBlocks = std::size_t{1} << 20;

// The decimal number at `pos` of a header block: leading spaces skipped,
// digits up to the first non-digit (the end of the block ends it too),
// saturating at 65535. The host parses its header lines the same way.
std::size_t Header_Decimal(const Bytes& header, std::size_t pos) {
    while (pos < header.size() && header[pos] == ' ') ++pos;
    std::size_t value = 0;
    while (pos < header.size() && header[pos] >= '0' && header[pos] <= '9') {
        // Clamped at every digit, so a long run cannot overflow: "99999" reaches 65536 here and
        // comes back as 65535. With no digit at the position the result is 0.
        value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(header[pos] - '0'), 65536);
        ++pos;
    }
    return std::min<std::size_t>(value, 65535);
}

}  // namespace

// Keeps the byte values alone; delays, hang-ups and parity marks are lost.
std::vector<std::uint8_t> Bytes_Of(const Actions& actions) {
    std::vector<std::uint8_t> v;
    for (const auto& a : actions)
        if (a.kind == Action::Kind::Byte) v.push_back(a.value);
    return v;
}

// Builds the status reply in fixed columns. A file takes 17 characters, for example an 8-wide
// name, then "00012/05 " for 12 records of 5 fields.
std::string Status_Text(const TerminalState& state) {
    std::string s;
    s.reserve(kStatusLength);
    for (const auto& f : state.files) {
        s += Fixed(f.name, 8);
        s += Digits(f.records.size(), 5, 99999);
        s += '/';
        s += Digits(f.field_count, 2, kMaxFields);
        s += ' ';
    }
    // Fills the file table up to 200, so the date starts at offset 200, the time at 208 and the
    // identifier at 216.
    s.resize(200, ' ');
    s += Fixed(state.date, 8);
    s += Fixed(state.time, 8);
    s += Fixed(state.identifier, 8);
    s += "VEK-SIM ";
    s += Digits(state.task.Sections_Held(), 4, 9999);
    s += ' ';
    // This count wraps where the others saturate: after 10001 tests it reads "0001".
    s += Digits(state.memory_tests % 10000, 4, 9999);
    s += ' ';
    for (const auto& f : state.files) s += f.records.empty() ? '0' : '1';
    return Reply_Safe(s);
}

Terminal::Terminal(TerminalState state, LineFormat format, FaultPlan faults)
    : state_(std::move(state)), format_(format), faults_(std::move(faults)) {
    // Sample records go in only when the given state holds none, so a caller's own data is not
    // mixed with them.
    if (faults_.hold_records > 0 && state_.Total_Records() == 0)
        Fill_Sample(state_.files[0], static_cast<std::size_t>(faults_.hold_records), 2);
}

// Answers to successive bytes run together in one list; nothing here waits for an answer to be
// played before the next byte is taken.
Actions Terminal::Feed(const std::vector<std::uint8_t>& bytes) {
    Actions out;
    for (auto b : bytes) Feed(b, out);
    return out;
}

Actions Terminal::Feed(const std::string& bytes) {
    Actions out;
    for (char c : bytes) Feed(static_cast<std::uint8_t>(c), out);
    return out;
}

// Falls back to the idle mode that fits online_, so a terminal already online stays so for the
// next session. Upload position and block reader need no reset, since the commands that use them
// set them up afresh. A hung-up terminal is not revived.
void Terminal::Reset_Line() {
    if (hung_up_) return;
    section_ = Section{};
    mode_ = online_ ? Mode::Online : Mode::Offline;
    text_.clear();
    text_overflow_ = false;
    paused_ = false;
}

// From here a host needs ENQ, 'U' and 'T' again before STX opens a command. section_ is left
// alone, so callers in the middle of a section clear it themselves.
void Terminal::Go_Offline() {
    online_ = false;
    paused_ = false;
    mode_ = Mode::Offline;
}

// Applies the fault rules that fire for this exchange and key, one after another on the same
// answer, then queues what remains. False means the answer was silenced, replaced, dropped or
// ended by a hang-up; a bad sum, a delay, a parity mark or a shortened block or text still counts
// as delivered. last_sent_ records the bytes really queued, for callers that must follow what the
// host sees.
bool Terminal::Emit(std::vector<std::uint8_t> answer, Exchange ex, const std::string& key, AnswerShape shape,
                    Actions& out) {
    const bool block = shape == AnswerShape::CountedBlock;
    const bool text = shape == AnswerShape::TextReply;
    if (hung_up_) return false;
    bool delivered = true;
    std::uint32_t delay = 0;
    bool hang = false;
    std::size_t hang_after = 0;
    std::vector<std::size_t> parity_at;
    for (const FaultRule* r : Fire_Faults(faults_, ex, key)) {
        switch (r->action) {
        case FaultAction::Silent:
            answer.clear();
            delivered = false;
            break;
        case FaultAction::Nak:
            answer.assign(1, ctl::NAK);
            delivered = false;
            break;
        case FaultAction::WrongByte: {
            auto v = static_cast<std::uint8_t>(r->has_arg ? r->arg : 0x3F);
            // An answer emptied by an earlier rule still gets the byte.
            if (answer.empty()) answer.push_back(v); else answer[0] = v;
            delivered = false;
            break;
        }
        case FaultAction::BadSum:
            // Adding one always makes the sum differ, wrapping from 0xFF to 0. The other shapes
            // carry no checksum and pass unchanged.
            if (block && answer.size() >= 2) answer.back() = static_cast<std::uint8_t>(answer.back() + 1);
            break;
        case FaultAction::Truncate:
            if (block && answer.size() >= 2) {
                // The count byte and the checksum are not payload. For 10 payload bytes the answer
                // is 12 long, and by default 5 are kept: 6 bytes leave, the first still announcing
                // 10, so the host is left waiting.
                std::size_t len = answer.size() - 2;
                std::size_t keep = r->has_arg ? std::min<std::size_t>(r->arg, len) : len / 2;
                answer.resize(1 + keep);
            } else if (text && answer.size() >= 2) {
                // Here the two extra bytes are STX and ETX. STX stays and ETX is cut off, so the
                // reply has no end.
                std::size_t len = answer.size() - 2;
                std::size_t keep = r->has_arg ? std::min<std::size_t>(r->arg, len) : len / 2;
                answer.resize(1 + keep);
            } else {
                // Bare bytes have no shorter form, so truncating them means silence.
                answer.clear();
                delivered = false;
            }
            break;
        case FaultAction::HangUp:
            hang = true;
            // The argument is how many bytes of the answer still go out before the line drops.
            hang_after = r->has_arg ? r->arg : 0;
            delivered = false;
            break;
        case FaultAction::Slow:
            // Several slow rules add up.
            delay += r->has_arg ? r->arg : kDefaultSlowMs;
            break;
        case FaultAction::Parity:
            parity_at.push_back(r->has_arg ? r->arg : 0);
            break;
        }
    }
    // Queued ahead of the first byte, so the answer as a whole is late, and a silenced answer
    // still takes its time.
    if (delay) out.push_back(Action::Delay(delay));
    std::size_t n = hang ? std::min(hang_after, answer.size()) : answer.size();
    last_sent_.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // Stored masked, as the host receives it, because Section_Byte compares it with ACK and
        // NAK.
        last_sent_.push_back(static_cast<std::uint8_t>(answer[i] & format_.Mask()));
        bool parity = std::find(parity_at.begin(), parity_at.end(), i) != parity_at.end();
        out.push_back(Action::Byte(static_cast<std::uint8_t>(answer[i] & format_.Mask()), parity));
    }
    if (hang) {
        out.push_back(Action::Hang_Up());
        // Final: Feed, Emit and Reset_Line return at once from now on.
        hung_up_ = true;
    }
    return delivered;
}

// The fault exchange differs by state, so a rule can hit the ENQ of a command without hitting that
// of the online handshake. The mode advances even if a fault spoiled the ACK.
void Terminal::Start_Enq(Actions& out) {
    Emit({ctl::ACK}, online_ ? Exchange::Opener : Exchange::Online, "enq", AnswerShape::Bytes, out);
    mode_ = Mode::AfterEnq;
}

// One step of the state machine. Bytes without a meaning in the current mode are ignored or,
// during an opening, drop back to the idle mode.
void Terminal::Feed(std::uint8_t byte, Actions& out) {
    if (hung_up_) return;
    const std::uint8_t b = static_cast<std::uint8_t>(byte & format_.Mask());
    // Where a broken-off opening returns to: it neither brings the terminal online nor takes it
    // offline.
    const Mode base = online_ ? Mode::Online : Mode::Offline;
    switch (mode_) {
    case Mode::Offline:
        if (b == ctl::ENQ) Start_Enq(out);
        break;
    case Mode::Online:
        if (b == ctl::ENQ) Start_Enq(out);
        else if (b == ctl::ESC) Go_Offline();
        break;
    case Mode::AfterEnq:
        // The handshake is accepted when already online too, whereas STX needs online_; from an
        // offline terminal STX falls through to the last branch and the command is not read.
        if (b == 'U') {
            Emit({ctl::BEL}, Exchange::Online, "u", AnswerShape::Bytes, out);
            mode_ = Mode::AfterHandshakeU;
        } else if (b == ctl::STX && online_) {
            text_.clear();
            text_overflow_ = false;
            mode_ = Mode::CommandText;
        } else if (b == ctl::ENQ) {
            Start_Enq(out);
        } else if (b == ctl::ESC) {
            Go_Offline();
        } else {
            mode_ = base;
        }
        break;
    case Mode::AfterHandshakeU:
        if (b == 'T') {
            Emit({ctl::ACK}, Exchange::Online, "t", AnswerShape::Bytes, out);
            // Set whatever became of the ACK, so after a faulted answer the terminal is online
            // though the host may not know it.
            online_ = true;
            mode_ = Mode::Online;
        } else if (b == ctl::ENQ) {
            Start_Enq(out);
        } else if (b == ctl::ESC) {
            Go_Offline();
        } else {
            mode_ = base;
        }
        break;
    case Mode::CommandText:
        // The command text travels unescaped: only STX and ETX mean anything.
        if (b == ctl::STX) {
            // A second STX starts the text over: STX "R" STX "RD" ETX runs "RD". The overflow mark
            // goes with the old text.
            text_.clear();
            text_overflow_ = false;
        } else if (b == ctl::ETX) {
            Dispatch(out);
        } else if (text_.size() < kMaxCommand) {
            text_ += static_cast<char>(b);
        } else {
            text_overflow_ = true;
        }
        break;
    case Mode::AwaitTextAck:
        // A host that skips the ACK can open its next exchange with ENQ at once; other bytes leave
        // the terminal waiting.
        if (b == ctl::ACK) mode_ = Mode::Online;
        else if (b == ctl::ENQ) Start_Enq(out);
        else if (b == ctl::ESC) Go_Offline();
        break;
    case Mode::AwaitBlockAck:
        // ACK: block taken; ENQ: block was bad. The host reads nothing
        // after either, so neither gets an answer (a resend would sit in the
        // host's input and spoil its next exchange).
        if (b == ctl::ACK || b == ctl::ENQ) mode_ = Mode::Online;
        else if (b == ctl::ESC) Go_Offline();
        break;
    case Mode::BlockIn:
        if (Esc_Instead_Of_Block(b)) Go_Offline();
        else Block_In_Byte(b, out);
        break;
    case Mode::UploadOpen:
    case Mode::UploadFieldSent:
    case Mode::UploadNakReceived:
        Upload_Byte(b, out);
        break;
    case Mode::SectionBlockIn:
        // Tested before the reader sees the byte, since the reader would take ESC for a block
        // length.
        if (Esc_Instead_Of_Block(b)) {
            section_ = Section{};  // a part half sent is not kept
            Go_Offline();
        } else {
            Section_Byte(b, out);
        }
        break;
    case Mode::SectionNakSent:
        // Prompts again for the refused block. Blocks already taken stay, so the block number and
        // the size expected are unchanged.
        if (b == ctl::ENQ) {
            Send_Prompt(out);
        } else if (b == ctl::DC3) {
            // The host gave up the block, and with it the section.
            section_ = Section{};
            mode_ = Mode::Online;
        } else if (b == ctl::ESC) {
            section_ = Section{};
            Go_Offline();
        }
        break;
    }
}

// Needs the current command at the back of commands_, where Dispatch puts it, as the fault key.
// The terminal then waits for the ACK even if a fault silenced the reply.
void Terminal::Send_Text_Reply(const std::string& text, Actions& out) {
    std::vector<std::uint8_t> v;
    v.push_back(ctl::STX);
    for (char c : Reply_Safe(text.substr(0, 255))) v.push_back(static_cast<std::uint8_t>(c));
    v.push_back(ctl::ETX);
    Emit(std::move(v), Exchange::Reply, commands_.back(), AnswerShape::TextReply, out);
    mode_ = Mode::AwaitTextAck;
}

// Sends count, payload and checksum. The sum covers the payload alone, masked first so that it
// matches the bytes on the line. The mode to follow is the caller's to set.
void Terminal::Send_Block(const Bytes& payload, Exchange ex, const std::string& key, Actions& out) {
    std::size_t n = std::min(payload.size(), kMaxField);
    std::vector<std::uint8_t> v;
    v.reserve(n + 2);
    v.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(payload[i] & format_.Mask()));
    v.push_back(Block_Checksum(v.data() + 1, n, format_.Seven_Bit()));
    Emit(std::move(v), ex, key, AnswerShape::CountedBlock, out);
}

// Runs one complete command. The text is logged first, so refused commands appear in commands_
// too, and the mode is set to Online beforehand: a branch that returns early leaves the terminal
// idle, while one that opens a longer exchange overwrites it afterwards.
void Terminal::Dispatch(Actions& out) {
    const std::string cmd = text_;
    commands_.push_back(cmd);
    mode_ = Mode::Online;
    // The answer to the frame; false when the command is not to be run.
    auto frame = [&](bool accepted) {
        bool delivered = Emit({accepted ? ctl::ACK : ctl::NAK}, Exchange::Command, cmd, AnswerShape::Bytes, out);
        // If a fault kept the ACK from the host, the command is not run, so the terminal does not
        // change state for a host that saw it fail.
        return accepted && delivered;
    };
    if (text_overflow_) {
        frame(false);
        return;
    }
    const std::string code = cmd.substr(0, 2);
    const std::string rest = cmd.size() > 2 ? cmd.substr(2) : std::string();

    if (cmd == "RD" || cmd == "RT" || cmd == "RS" || cmd == "RX") {
        if (!frame(true)) return;
        std::string reply = cmd == "RD" ? state_.date
                          : cmd == "RT" ? state_.time
                          : cmd == "RS" ? state_.scan_data
                                        : Status_Text(state_);
        Send_Text_Reply(reply, out);
    } else if (code == "CD" || code == "CT" || code == "CI") {
        // The text after the code is stored uncut and may be empty; Status_Text fits it to 8
        // characters.
        if (!frame(true)) return;
        (code == "CD" ? state_.date : code == "CT" ? state_.time : state_.identifier) = rest;
    } else if (cmd == "CGS") {
        if (!frame(true)) return;
        Start_Section(SectionKind::Announcement, cmd, out);
    } else if (code == "CF") {
        if (!frame(Is_Designator(cmd))) return;
        // Designator 0 is the free task; 1 to 8 are forms.
        Start_Section(cmd[2] == '0' ? SectionKind::FreeTask : SectionKind::Form, cmd, out);
    } else if (cmd == "CGV" || cmd == "CGC") {
        if (!frame(true)) return;
        Start_Section(cmd == "CGV" ? SectionKind::Variable : SectionKind::Constant, cmd, out);
    } else if (cmd.compare(0, 3, "CGP") == 0) {
        // Unlike the file commands, '0' is refused here.
        if (!frame(cmd.size() == 4 && cmd[3] >= '1' && cmd[3] <= '8')) return;
        Start_Section(SectionKind::Procedure, cmd, out);
    } else if (cmd == "CGF") {
        // Announces the tables; each comes with its own "CGT".
        frame(true);
    } else if (cmd.compare(0, 3, "CGT") == 0) {
        // Takes "CGT" alone or with one more character of any kind.
        if (!frame(cmd.size() <= 4)) return;
        Start_Section(SectionKind::Table, cmd, out);
    } else if (code.size() == 2 && code[0] == 'C' && std::string("ABCOPRSV").find(code[1]) != std::string::npos) {
        if (!frame(true)) return;
        // Kept under the second letter, a later command replacing an earlier one: "CA12" stores
        // "12" under 'A'.
        state_.flags[code[1]] = rest;
    } else if (cmd == "CM") {
        if (!frame(true)) return;
        ++state_.memory_tests;
    } else if (cmd == "RC") {
        if (!frame(true)) return;
        Bytes payload;
        if (state_.settings_form == SettingsForm::Nibble) {
            for (auto s : state_.settings) {
                // Two bytes per setting, high half first: 0x4A becomes 0x34 0x3A. These stay below
                // 0x40 and so fit a seven-bit line.
                payload += static_cast<char>(0x30 + (s >> 4));
                payload += static_cast<char>(0x30 + (s & 0x0F));
            }
        } else {
            payload.assign(state_.settings.begin(), state_.settings.end());
        }
        Send_Block(payload, Exchange::Reply, cmd, out);
        mode_ = Mode::AwaitBlockAck;
    } else if (cmd == "RP") {
        if (!frame(true)) return;
        // Byte 0 counts the first amble, held from byte 1; byte 11 counts the second, held from
        // byte 12. Unused places stay zero, and the size is the same for short ambles.
        Bytes payload(23, '\0');
        std::size_t n1 = std::min(state_.amble1.size(), kAmble1Max);
        std::size_t n2 = std::min(state_.amble2.size(), kAmble2Max);
        payload[0] = static_cast<char>(n1);
        std::copy_n(state_.amble1.begin(), n1, payload.begin() + 1);
        payload[11] = static_cast<char>(n2);
        std::copy_n(state_.amble2.begin(), n2, payload.begin() + 12);
        Send_Block(payload, Exchange::Reply, cmd, out);
        mode_ = Mode::AwaitBlockAck;
    } else if (cmd == "BF" || cmd == "BP") {
        if (!frame(true)) return;
        // Purpose and command are remembered because the block arrives byte by byte in later Feed
        // calls: the first picks the check and the target, the second is the fault key of its
        // answer.
        block_purpose_ = cmd == "BF" ? BlockPurpose::Settings : BlockPurpose::Amble;
        block_command_ = cmd;
        block_in_.Start();
        mode_ = Mode::BlockIn;
    } else if (code == "CU") {
        if (!frame(Is_Designator(cmd))) return;
        upload_file_ = cmd[2] - '0';
        // Index 0 is the file's name. Nothing is sent yet; the host's first ENQ or ACK fetches it.
        upload_index_ = 0;
        paused_ = false;
        mode_ = Mode::UploadOpen;
    } else if (code == "CE" || code == "CK") {
        // "CE" is the upload's delete, "CK" the download's clearing: both
        // empty one data file.
        if (!frame(Is_Designator(cmd))) return;
        state_.files[static_cast<std::size_t>(cmd[2] - '0')].records.clear();
    } else {
        frame(false);
    }
}

// Takes one byte of count, payload and checksum, returning true on the checksum. For a two-byte
// payload that is the fourth call. Start must be called before the next block, as the stage is not
// rewound here.
bool Terminal::CountedBlockReader::Take(std::uint8_t b) {
    switch (stage_) {
    case Stage::Length:
        length_ = b;
        // A zero count has no payload, so the next byte is already the checksum.
        stage_ = length_ == 0 ? Stage::Checksum : Stage::Payload;
        return false;
    case Stage::Payload:
        payload_ += static_cast<char>(b);
        if (payload_.size() == length_) stage_ = Stage::Checksum;
        return false;
    case Stage::Checksum:
        break;
    }
    sum_ = b;
    return true;
}

// Meaningful only once Take has returned true; before that the sum has not been read.
bool Terminal::CountedBlockReader::Sum_Good(bool seven_bit) const {
    return Block_Checksum(reinterpret_cast<const std::uint8_t*>(payload_.data()), payload_.size(), seven_bit) == sum_;
}

// Collects the settings or amble block and answers it once, when complete.
void Terminal::Block_In_Byte(std::uint8_t b, Actions& out) {
    if (!block_in_.Take(b)) return;
    const Bytes& block = block_in_.Payload();
    const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
    bool good = block_in_.Sum_Good(format_.Seven_Bit());
    if (block_purpose_ == BlockPurpose::Settings) {
        good = good && (block.size() == kSettingsSize || block.size() == 2 * kSettingsSize);
    } else {
        // The size test comes first, as it makes p[0] and p[11] readable; both counts are bounded
        // here because they are used as lengths below.
        good = good && block.size() == 23 && p[0] <= kAmble1Max && p[11] <= kAmble2Max;
    }
    // Good or bad, the exchange ends here: after a NAK the host must send the command again,
    // unlike in a section, where the block alone is repeated.
    mode_ = Mode::Online;
    bool delivered = Emit({good ? ctl::ACK : ctl::NAK}, Exchange::Block, block_command_, AnswerShape::Bytes, out);
    if (!good || !delivered) return;
    if (block_purpose_ == BlockPurpose::Settings) {
        // Either form is taken; the terminal keeps sending its own form.
        for (std::size_t i = 0; i < kSettingsSize; ++i) {
            // A double-length block is joined from low halves: 0x34 0x3A gives 0x4A, the reverse
            // of the "RC" reply.
            state_.settings[i] = block.size() == kSettingsSize
                                     ? p[i]
                                     : static_cast<std::uint8_t>(((p[2 * i] & 0x0F) << 4) | (p[2 * i + 1] & 0x0F));
        }
    } else {
        state_.amble1.assign(block.data() + 1, p[0]);
        state_.amble2.assign(block.data() + 12, p[11]);
    }
    Task_Changed();
}

// Leaves the mode as it is; the fault key is the identifier's first 8 characters, so a rule can
// single out one terminal.
void Terminal::Answer_Selection(Actions& out) {
    Emit({ctl::ACK}, Exchange::Select, state_.identifier.substr(0, 8), AnswerShape::Bytes, out);
}

// Called after a settings or amble block or a whole section is stored, within the Feed call that
// completed it. Changes made directly in Dispatch do not come here.
void Terminal::Task_Changed() {
    if (task_listener_) task_listener_(state_);
}

// Names a block by its place: "CF1.0" is the header, "CF1.1" the block after it. A refused block
// is not counted, so its repeat has the same key.
std::string Terminal::Block_Key() const {
    return section_.command + "." + std::to_string(section_.blocks.size());
}

void Terminal::Start_Section(SectionKind kind, const std::string& command, Actions& out) {
    section_ = Section{};
    section_.kind = kind;
    section_.command = command;
    Send_Prompt(out);
}

void Terminal::Send_Prompt(Actions& out) {
    block_in_.Start();
    Emit({kPromptByte}, Exchange::Prompt, Block_Key(), AnswerShape::Bytes, out);
    // Decided by what left, not by Emit's result: a wrong byte in place of the prompt is still a
    // byte on the line, and the terminal goes on to wait for a block.
    if (last_sent_.empty() || hung_up_) {
        // No prompt: the host times out and drops the section.
        section_ = Section{};
        mode_ = Mode::Online;
        return;
    }
    mode_ = Mode::SectionBlockIn;
}

// ESC has the value 27, which is also a possible count for a table cell. So once a table's header
// is in, ESC at the start of a block is a length; elsewhere it means the host gives up. Past the
// length byte it is plain data.
bool Terminal::Esc_Instead_Of_Block(std::uint8_t b) const {
    if (b != ctl::ESC || !block_in_.At_Length()) return false;
    const bool cell_due =
        mode_ == Mode::SectionBlockIn && section_.kind == SectionKind::Table && !section_.blocks.empty();
    return !cell_due;
}

// Collects one section block, checks it and answers it. The terminal then follows the answer the
// host received rather than its own verdict, so both sides agree on whether the block is repeated.
void Terminal::Section_Byte(std::uint8_t b, Actions& out) {
    if (!block_in_.Take(b)) return;
    const Bytes& block = block_in_.Payload();
    bool good = block_in_.Sum_Good(format_.Seven_Bit());
    // Every block has the size its place in the section gives it; a host
    // that sends another size is refused, so the mistake shows at once.
    const bool header = section_.blocks.empty();
    // Stays 0 for a table cell, the one block whose size varies.
    std::size_t want = 0;
    switch (section_.kind) {
    case SectionKind::Announcement: want = 10; break;
    case SectionKind::Form: want = header ? 19 : 68; break;
    case SectionKind::Variable: want = header ? 13 : 42; break;
    case SectionKind::Constant: want = header ? 13 : 20; break;
    case SectionKind::Procedure: want = header ? 37 : 30; break;
    case SectionKind::Table: want = header ? 10 : 0; break;
    case SectionKind::FreeTask: want = header ? 13 : 68; break;
    }
    // A cell holds up to 32 characters plus a closing zero byte, so an empty cell is one byte
    // long, not none.
    if (want != 0) good = good && block.size() == want;
    else good = good && !block.empty() && block.size() <= 33 && block.back() == '\0';  // a table cell
    Emit({good ? ctl::ACK : ctl::NAK}, Exchange::Block, Block_Key(), AnswerShape::Bytes, out);
    // -1 lies outside the byte range and stands for silence.
    const int sent = last_sent_.empty() ? -1 : last_sent_[0];
    if (hung_up_ || (sent != ctl::ACK && sent != ctl::NAK)) {
        // Silence or a byte the host cannot take: it gives the section up.
        section_ = Section{};
        mode_ = Mode::Online;
        return;
    }
    if (sent == ctl::NAK) {
        mode_ = Mode::SectionNakSent;
        return;
    }
    section_.blocks.push_back(block);
    Section_Block_Done(out);
}

// The header says how many blocks follow, so the expected total is fixed once it is in. Until that
// many are held the next one is prompted for; then the section is stored and closed.
void Terminal::Section_Block_Done(Actions& out) {
    if (section_.blocks.size() == 1) {
        const Bytes& h = section_.blocks[0];
        std::size_t body = 0;
        switch (section_.kind) {
        case SectionKind::Announcement: body = 0; break;
        case SectionKind::Form: body = Header_Decimal(h, 9); break;
        case SectionKind::Variable:
        case SectionKind::Constant: body = Header_Decimal(h, 0); break;
        // Cut to the first five characters, so digits of a neighbouring field cannot run into the
        // number.
        case SectionKind::Procedure: body = Header_Decimal(h.substr(0, 5), 0); break;
        case SectionKind::Table: {
            const Bytes first = h.substr(0, 8);
            // Rows are read from offset 0, columns from offsets 6 and 7. With 3 rows and 4
            // columns, 12 cells follow and 13 blocks are expected.
            std::size_t rows = Header_Decimal(first, 0), columns = Header_Decimal(first, 6);
            body = rows > 0 && columns > 0 ? rows * columns : 0;
            break;
        }
        case SectionKind::FreeTask: body = Header_Decimal(h.substr(9, 2), 0); break;
        }
        // The one added is the header itself; a body of 0 completes the section at once.
        section_.expected = 1 + std::min(body, kMaxSectionBlocks);
    }
    if (section_.blocks.size() < section_.expected) {
        Send_Prompt(out);
        return;
    }
    // Stored before the closing byte goes out, so a fault on that byte leaves the section held.
    Store_Section();
    mode_ = Mode::Online;
    Emit({kClosingByte}, Exchange::Closing, section_.command, AnswerShape::Bytes, out);
    section_ = Section{};
}

// Needs a complete section. The default branch moves the blocks out, so section_ must be reset
// afterwards, as Section_Block_Done does.
void Terminal::Store_Section() {
    TaskStore& task = state_.task;
    switch (section_.kind) {
    case SectionKind::Announcement:
        // A new task begins: what the last one left goes.
        task.announcement = section_.blocks[0];
        task.sections.clear();
        break;
    case SectionKind::FreeTask:
        task.free_task_held = true;
        task.free_header = section_.blocks[0];
        task.free_lines.assign(section_.blocks.begin() + 1, section_.blocks.end());
        break;
    default: {
        // A section sent again under the same command replaces the old one in its place; a new
        // command goes to the end.
        auto same = std::find_if(task.sections.begin(), task.sections.end(),
                                 [&](const TaskSection& s) { return s.command == section_.command; });
        TaskSection stored{section_.command, std::move(section_.blocks)};
        if (same != task.sections.end()) *same = std::move(stored);
        else task.sections.push_back(std::move(stored));
        break;
    }
    }
    Task_Changed();
}

// Counts the fields after the leading name: 3 records of 4 fields give 12, so valid indexes run
// from 0 to 12.
std::size_t Terminal::Upload_Total() const {
    const auto& f = state_.files[static_cast<std::size_t>(upload_file_)];
    return std::min(f.records.size(), kMaxRecords) * std::min(f.field_count, kMaxFields);
}

// The index must not exceed Upload_Total(); that also rules out a division by zero fields. With 4
// fields, index 6 gives r = 1 and k = 1, the second field of the second record.
Bytes Terminal::Field_At(std::size_t index) const {
    const auto& f = state_.files[static_cast<std::size_t>(upload_file_)];
    if (index == 0) return f.name;
    std::size_t fields = std::min(f.field_count, kMaxFields);
    std::size_t r = (index - 1) / fields, k = (index - 1) % fields;
    const auto& rec = f.records[r];
    // A record shorter than the field count yields empty fields, so the host still gets as many as
    // it was told.
    return k < rec.size() ? rec[k] : Bytes();
}

// Does not advance the index, so calling it again repeats the field.
void Terminal::Send_Field(Actions& out) {
    Send_Block(Field_At(upload_index_), Exchange::Field, std::to_string(upload_index_), out);
    mode_ = Mode::UploadFieldSent;
}

// The upload sends the file's name as a leading field, then every field of
// every record in order; the host knows from the status reply how many to
// ask for. A file with no records (or no fields) sends the leading field
// alone, and the host's next ACK already ends the upload.
void Terminal::Upload_Byte(std::uint8_t b, Actions& out) {
    // Here ESC ends just the upload: the terminal stays online, unlike in the other modes that
    // react to it.
    if (b == ctl::ESC) {
        // Terminate: the host waits for one byte.
        Emit({ctl::ACK}, Exchange::Terminate, "", AnswerShape::Bytes, out);
        paused_ = false;
        mode_ = Mode::Online;
        return;
    }
    switch (mode_) {
    case Mode::UploadOpen:
        if (b == ctl::ENQ || b == ctl::ACK) Send_Field(out);
        else if (b == ctl::NAK) mode_ = Mode::UploadNakReceived;
        break;
    case Mode::UploadFieldSent:
    case Mode::UploadNakReceived:
        if (b == ctl::ACK) {
            paused_ = false;
            // After a NAK the index stays, so an ACK then repeats the refused field instead of
            // skipping it.
            if (mode_ == Mode::UploadFieldSent) ++upload_index_;
            // With 12 fields, the ACK for field 12 makes the index 13 and ends the upload.
            if (upload_index_ > Upload_Total()) {
                // The host's final ACK: silence tells it the file is done.
                mode_ = Mode::Online;
                return;
            }
            Send_Field(out);
        } else if (b == ctl::ENQ) {
            if (mode_ == Mode::UploadNakReceived) Send_Field(out);  // the same field again
            else paused_ = true;                              // pause: wait for the host
        } else if (b == ctl::NAK) {
            // A NAK is not answered by itself; the field goes out again on the ENQ or ACK that
            // follows.
            mode_ = Mode::UploadNakReceived;
        }
        break;
    default:
        break;
    }
}

}  // namespace vek::sim
