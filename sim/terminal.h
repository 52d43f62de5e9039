// The simulated terminal: a synchronous state machine driven one received
// host byte at a time. Each byte yields the terminal's answer as a list of
// actions (bytes, a delay, a hang-up); transports (pty, in-memory device)
// carry them out.
//
// The host's ENQ means different things by what is in progress, so the
// state is the exchange in progress:
//   offline      ENQ -> ACK, 'U' -> BEL, 'T' -> ACK brings it online
//   online idle  ENQ -> ACK opens a command frame or a new handshake: the
//                next byte decides ('U' continues the handshake, STX starts
//                the command text); ESC -> offline, no answer
//   frame        STX text ETX -> ACK (accepted) or NAK (unknown/refused),
//                then any reply the command has
//   text reply   waits for the host's ACK
//   block out    waits for the host's ACK (good) or ENQ (bad); neither is
//                answered: the host reads nothing after either
//   block in     length, payload, checksum -> ACK or NAK
//   upload       ENQ -> leading field; ACK -> next field; ENQ after a
//                field -> pause (no answer); NAK then ENQ -> the same field
//                again; ESC -> terminate, answered with ACK; the ACK after
//                the last field -> silence, and the upload is over
//   section      a download section ("CGS", "CF0"-"CF8", "CGV", "CGC",
//                "CGP1"-"CGP8", "CGT" + name): the ACK to the command is
//                followed by a prompt byte; each block (length, payload,
//                8-bit sum, masked on a 7-bit line) -> ACK and the next
//                prompt, or NAK; after NAK, ENQ -> a new prompt and DC3 ->
//                the host gave up (no answer, the section is dropped). After
//                the last block's ACK one closing byte, and the section is
//                stored. The header block says how many body blocks follow.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fault.h"
#include "line_format.h"
#include "terminal_state.h"

namespace vek::sim {

struct Action {
    enum class Kind : std::uint8_t { Byte, Delay, HangUp };
    Kind kind = Kind::Byte;
    std::uint8_t value = 0;
    bool parity_error = false;
    std::uint32_t delay_ms = 0;

    static Action Byte(std::uint8_t v, bool parity = false) { return {Kind::Byte, v, parity, 0}; }
    static Action Delay(std::uint32_t ms) { return {Kind::Delay, 0, false, ms}; }
    static Action Hang_Up() { return {Kind::HangUp, 0, false, 0}; }
    bool operator==(const Action&) const = default;
};
using Actions = std::vector<Action>;

// The bytes of a list of actions, ignoring delays and hang-ups.
std::vector<std::uint8_t> Bytes_Of(const Actions& actions);

// The 251-character status text: for data file i (0 to 8), 17 characters
// from 17*i:
//   0-7   the file's name, cut or padded with spaces to 8
//   8-12  record count, five digits, zero-padded
//   13    '/'
//   14-15 field count, two digits, zero-padded
//   16    ' '
// then 153-199 spaces; 200-231 the date, time, identifier (each cut or
// padded to 8) and "VEK-SIM "; 232-235 the number of task sections held,
// four digits; 236 ' '; 237-240 the memory tests run, four digits (modulo
// 10000); 241 ' '; 242-250 one digit per data file, '1' when it holds
// records. STX, ETX, 0x7F and 0xFF in the texts are sent as '?', so that
// they cannot end the reply early or read as a terminator.
std::string Status_Text(const TerminalState& state);

class Terminal {
public:
    enum class Mode {
        Offline,
        AfterEnq,            // after ENQ: handshake or command frame
        AfterHandshakeU,     // after ENQ 'U'
        Online,              // online, idle
        CommandText,         // collecting a command text
        AwaitTextAck,        // text reply sent, waiting for the host's ACK
        AwaitBlockAck,       // block sent, waiting for the host's ACK or ENQ
        BlockIn,             // receiving a counted block
        UploadOpen,          // "CU" accepted, waiting for ENQ
        UploadFieldSent,     // a field sent
        UploadNakReceived,   // NAK received, waiting for ENQ
        SectionBlockIn,      // download: prompt sent, receiving a block
        SectionNakSent,      // download: block refused, waiting for ENQ or DC3
    };

    explicit Terminal(TerminalState state = {}, LineFormat format = {}, FaultPlan faults = {});

    // One byte from the host; the terminal's answer is appended to `out`.
    void Feed(std::uint8_t byte, Actions& out);
    Actions Feed(std::uint8_t byte) { Actions out; Feed(byte, out); return out; }
    Actions Feed(const std::vector<std::uint8_t>& bytes);
    Actions Feed(const std::string& bytes);

    // Forget any partial exchange (the host reopened the line). An upload in
    // progress is abandoned; the online state is kept, as a terminal has no
    // way to see the host's port close.
    void Reset_Line();

    Mode Current_Mode() const { return mode_; }
    bool Online() const { return online_; }
    bool Upload_Paused() const { return paused_; }
    // In the middle of a command text or a block from the host, where any
    // byte value is data.
    bool Receiving_Data() const {
        return mode_ == Mode::CommandText || mode_ == Mode::BlockIn || mode_ == Mode::SectionBlockIn;
    }
    const TerminalState& State() const { return state_; }
    TerminalState& State() { return state_; }
    const LineFormat& Format() const { return format_; }
    // The fault rules with their counts so far (which of them fired).
    const FaultPlan& Faults() const { return faults_; }
    // Every command text received, accepted or not, in order.
    const std::vector<std::string>& Commands() const { return commands_; }

    // Called after each change to what a download leaves behind (a section
    // or the free task stored, the announcement, settings or ambles taken),
    // so that a partly failed download can be seen from outside.
    void Set_Task_Listener(std::function<void(const TerminalState&)> listener) { task_listener_ = std::move(listener); }

    // The answer to a multi-drop selection frame that named this terminal.
    void Answer_Selection(Actions& out);

    // The byte that asks the host for the next download block, and the one
    // that closes a section. The host examines neither; they differ from
    // ACK and NAK so that a host reading one in the wrong place fails.
    static constexpr std::uint8_t kPromptByte = '>';
    static constexpr std::uint8_t kClosingByte = '<';

private:
    enum class BlockPurpose { Settings, Amble };
    // What an answer is, for the faults that change its inside.
    enum class AnswerShape { Bytes, CountedBlock, TextReply };
    // A counted block from the host, one byte at a time: its length byte,
    // that many payload bytes, then its checksum byte.
    class CountedBlockReader {
    public:
        void Start() {
            stage_ = Stage::Length;
            payload_.clear();
        }
        // True once the checksum byte has arrived; the block is then whole.
        bool Take(std::uint8_t b);
        // Nothing of the block has arrived yet: the next byte is its length.
        bool At_Length() const { return stage_ == Stage::Length; }
        const Bytes& Payload() const { return payload_; }
        // Whether the checksum byte matches the payload.
        bool Sum_Good(bool seven_bit) const;

    private:
        enum class Stage { Length, Payload, Checksum };
        Stage stage_ = Stage::Length;
        std::size_t length_ = 0;
        Bytes payload_;
        std::uint8_t sum_ = 0;
    };
    enum class SectionKind { Announcement, Form, Variable, Constant, Procedure, Table, FreeTask };
    struct Section {
        SectionKind kind = SectionKind::Form;
        Bytes command;
        std::vector<Bytes> blocks;  // accepted so far, header first
        std::size_t expected = 1;   // header + body blocks, known once the header is in
    };

    void Start_Enq(Actions& out);
    void Go_Offline();
    void Dispatch(Actions& out);
    void Answer_Command(bool accepted, Actions& out);
    void Send_Text_Reply(const std::string& text, Actions& out);
    void Send_Block(const Bytes& payload, Exchange ex, const std::string& key, Actions& out);
    void Send_Field(Actions& out);
    void Block_In_Byte(std::uint8_t b, Actions& out);
    void Upload_Byte(std::uint8_t b, Actions& out);
    void Start_Section(SectionKind kind, const std::string& command, Actions& out);
    void Send_Prompt(Actions& out);
    void Section_Byte(std::uint8_t b, Actions& out);
    // ESC where a block's length byte is due: the host gave the download up
    // and took the terminal offline. Only a table cell may be 27 bytes long,
    // so there 0x1B is a length.
    bool Esc_Instead_Of_Block(std::uint8_t b) const;
    void Section_Block_Done(Actions& out);
    void Store_Section();
    void Task_Changed();
    std::string Block_Key() const;
    Bytes Field_At(std::size_t index) const;
    std::size_t Upload_Total() const;
    // Sends `answer` through the rules that fire for this exchange; `shape`
    // says where a checksum or a truncation applies.
    // Returns false when the answer was not delivered intact as an answer
    // (silent, NAK, wrong byte, hang-up): the command then counts as refused.
    bool Emit(std::vector<std::uint8_t> answer, Exchange ex, const std::string& key, AnswerShape shape, Actions& out);

    TerminalState state_;
    LineFormat format_;
    FaultPlan faults_;
    Mode mode_ = Mode::Offline;
    bool online_ = false;
    bool hung_up_ = false;
    std::string text_;
    bool text_overflow_ = false;
    std::vector<std::string> commands_;
    // Block in progress from the host.
    BlockPurpose block_purpose_ = BlockPurpose::Settings;
    std::string block_command_;
    CountedBlockReader block_in_;
    // Upload in progress.
    int upload_file_ = 0;
    std::size_t upload_index_ = 0;
    bool paused_ = false;
    // Download section in progress (modes Section*).
    Section section_;
    // What the last Emit put on the line, after faults.
    std::vector<std::uint8_t> last_sent_;
    std::function<void(const TerminalState&)> task_listener_;
};

}  // namespace vek::sim
