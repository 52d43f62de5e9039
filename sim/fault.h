// Scripted faults. A rule names what goes wrong, at which exchange, and at
// which occurrence of that exchange:
//
//   ACTION[=ARG]@EXCHANGE[:KEY][#WHEN]        or        hold[=N]
//
// ACTION  silent          send nothing
//         nak             answer NAK instead
//         wrongbyte[=XX]  first byte replaced by XX (hex, default 3F)
//         badsum          checksum of the counted block off by one
//         truncate[=K]    counted block: length and K payload bytes (default
//                         half), no checksum; text reply: STX and K
//                         characters, no ETX
//         hangup[=K]      send K bytes of the answer (default 0), then drop
//                         the line
//         slow[=MS]       answer only after MS milliseconds (default 2000)
//         parity[=K]      byte K of the answer (default 0) carries a parity
//                         error (in-process only: a pty cannot carry one)
// EXCHANGE online    a handshake answer; KEY = the step it answers: enq
//                    (ENQ while offline), u ('U'), t ('T')
//          opener    the answer to an ENQ while online (it opens a command
//                    frame or a new handshake; the next byte tells which)
//          command   the answer after a command frame's ETX; KEY = prefix
//                    of the command text ("RD", "CU3")
//          reply     the text reply or counted block that follows a
//                    command; KEY as for command
//          field     an upload block; KEY = its index, 0 for the leading
//                    field, 1 for the first field of the first record
//          block     the answer to a counted block the host sent; KEY = the
//                    command that announced it ("BF", "BP"); for a download
//                    block the command, '.' and the block's index in its
//                    section (0 the header, 1 the first body line): "CF1.2";
//                    a key without '.' is a prefix ("CF" = every form block)
//          prompt    the prompt byte before a download block; KEY as for a
//                    download block. Silent: the section is abandoned
//          closing   the byte that closes a download section; KEY = prefix
//                    of its command
//          select    the answer to a multi-drop selection; KEY = the
//                    identifier
//          terminate the answer to ESC during an upload
//          any       every answer
// WHEN    N (default 1): only the Nth matching exchange; N+: the Nth and
//         every later one; N-M: the Nth to the Mth; *: every one. Counted
//         from the start of the run; a NAKed block sent again counts again,
//         so nak@block:CGV.1#1-3 refuses the first variable line 3 times.
// hold[=N] the terminal starts with N records (default 3) in data file 0
//         when all its files are empty, so a download has data to clear.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vek::sim {

enum class FaultAction { Silent, Nak, WrongByte, BadSum, Truncate, HangUp, Slow, Parity };
enum class Exchange { Online, Opener, Command, Reply, Field, Block, Prompt, Closing, Select, Terminate, Any };

struct FaultRule {
    FaultAction action = FaultAction::Silent;
    bool has_arg = false;
    std::uint32_t arg = 0;
    Exchange exchange = Exchange::Any;
    bool has_key = false;
    std::string key;          // command prefix, or a number as text
    std::uint64_t from = 1;   // first matching occurrence that fires
    bool repeat = false;      // fires from `from` on, not only there
    std::uint64_t until = 0;  // fires from `from` to `until` (0: not a range)
    std::uint64_t seen = 0;   // matching occurrences so far (run state)
};

struct FaultPlan {
    std::vector<FaultRule> rules;
    int hold_records = 0;  // 0: no hold rule
};

// Parses one rule into the plan. On failure returns false with *error set
// and leaves the plan unchanged.
bool Parse_Fault(const std::string& text, FaultPlan& plan, std::string* error);

// The rules that fire at this exchange, in order, advancing their counts.
// `key` is the command text, the step or the field index as text.
std::vector<const FaultRule*> Fire_Faults(FaultPlan& plan, Exchange ex, const std::string& key);

}  // namespace vek::sim
