/*
 * Turns outgoing bytes into escaped Telnet data and COM port commands, and takes the server's
 * stream apart again. The Append functions only add to the caller's buffer; sending it is up to
 * the caller. Feed moves a state machine on by one byte, hands out plain data and passes finished
 * commands to Negotiate or Subnegotiation. Negotiation answers collect in replies_, line errors in
 * line_state_ until Take_Line_State fetches them. Greeting comes first, since it records the
 * offers that Negotiate checks against.
 */
#include "device/net/telnet.h"

namespace vek::dev::telnet {
namespace {

// Options we speak ourselves, and those we ask the server to speak.
bool We_Will(std::uint8_t option) {
    return option == kOptBinary || option == kOptSuppressGoAhead || option == kOptComPort;
}
// The COM port option is missing here because the client offers it and the server agrees with DO;
// a server's own WILL for it gets DONT.
bool We_Want(std::uint8_t option) { return option == kOptBinary || option == kOptSuppressGoAhead; }

void Append_Verb(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out) {
    out.push_back(kIac);
    out.push_back(verb);
    out.push_back(option);
}

}  // namespace

void Append_Escaped(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == kIac) out.push_back(kIac);
    }
}

void Append_Com_Port(std::uint8_t command, const std::uint8_t* value, std::size_t n, std::vector<std::uint8_t>& out) {
    out.push_back(kIac);
    out.push_back(kSb);
    out.push_back(kOptComPort);
    out.push_back(command);
    // Only the value is escaped: a 0xFF in it would otherwise be read as the start of a command.
    Append_Escaped(value, n, out);
    out.push_back(kIac);
    out.push_back(kSe);
}

std::uint8_t Parity_Value(std::uint8_t parity) { return parity <= 4 ? static_cast<std::uint8_t>(parity + 1) : 0; }

// Not a plain shift as for parity: RFC 2217 codes 1.5 stop bits as 3 and 2 stop bits as 2. A
// result of 0 marks a refused value.
std::uint8_t Stop_Size_Value(std::uint8_t stop_bits) {
    switch (stop_bits) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        default: return 0;
    }
}

// The checks come before the first append, so false leaves the buffer unchanged. True means
// encoded, not accepted by the server.
bool Append_Line_Settings(const LineSettings& s, std::vector<std::uint8_t>& out) {
    const std::uint8_t parity = Parity_Value(s.parity);
    const std::uint8_t stop = Stop_Size_Value(s.stop_bits);
    // Baud 0 asks the server for its current rate instead of setting one.
    if (s.baud == 0 || s.data_bits < 5 || s.data_bits > 8 || parity == 0 || stop == 0) return false;
    // Highest byte first: 9600 is 0x2580 and becomes 00 00 25 80.
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(s.baud >> 24), static_cast<std::uint8_t>(s.baud >> 16),
                                  static_cast<std::uint8_t>(s.baud >> 8), static_cast<std::uint8_t>(s.baud)};
    Append_Com_Port(kSetBaudRate, baud, sizeof baud, out);
    Append_Com_Port(kSetDataSize, &s.data_bits, 1, out);
    Append_Com_Port(kSetParity, &parity, 1, out);
    Append_Com_Port(kSetStopSize, &stop, 1, out);
    const std::uint8_t mask = kLineOverrun | kLineParity | kLineFraming;
    Append_Com_Port(kSetLineStateMask, &mask, 1, out);
    return true;
}

void Append_Control_Lines(bool dtr, bool rts, std::vector<std::uint8_t>& out) {
    const std::uint8_t d = dtr ? kDtrOn : kDtrOff;
    const std::uint8_t r = rts ? kRtsOn : kRtsOff;
    Append_Com_Port(kSetControl, &d, 1, out);
    Append_Com_Port(kSetControl, &r, 1, out);
}

// An offer counts as made once queued, so the server's agreeing DO or WILL finds the flag set and
// draws no second answer.
void Decoder::Greeting(std::vector<std::uint8_t>& out) {
    for (const std::uint8_t o : {kOptComPort, kOptBinary, kOptSuppressGoAhead}) {
        Append_Verb(kWill, o, out);
        will_[o] = true;
    }
    for (const std::uint8_t o : {kOptBinary, kOptSuppressGoAhead}) {
        Append_Verb(kDo, o, out);
        do_[o] = true;
    }
}

// True only when *data was written. The state lives in the decoder, so a command may be split
// across two receives.
bool Decoder::Feed(std::uint8_t byte, std::uint8_t* data) {
    switch (state_) {
        case State::Data:
            if (byte == kIac) {
                state_ = State::Iac;
                return false;
            }
            *data = byte;
            return true;
        case State::Iac:
            if (byte == kIac) {  // an escaped data byte 0xFF
                state_ = State::Data;
                *data = byte;
                return true;
            }
            if (byte == kDo || byte == kDont || byte == kWill || byte == kWont) {
                verb_ = byte;
                state_ = State::Option;
            } else if (byte == kSb) {
                sb_.clear();
                state_ = State::Sb;
            } else {
                state_ = State::Data;  // NOP, GA, a stray SE and the like carry nothing for us
            }
            return false;
        case State::Option:
            Negotiate(verb_, byte);
            state_ = State::Data;
            return false;
        case State::Sb:
            // Bytes past kSubnegotiationMax are dropped, yet the state stays until IAC SE, so the
            // rest of a long value is not taken for data.
            if (byte == kIac) {
                state_ = State::SbIac;
            } else if (sb_.size() < kSubnegotiationMax) {
                sb_.push_back(byte);
            }
            return false;
        case State::SbIac:
            if (byte == kSe) {
                Subnegotiation();
                state_ = State::Data;
            } else {
                // IAC IAC is a 0xFF of the value; anything else is no valid
                // value byte and is dropped with its IAC.
                if (byte == kIac && sb_.size() < kSubnegotiationMax) sb_.push_back(byte);
                state_ = State::Sb;
            }
            return false;
    }
    return false;
}

// Agreement is sent only when a flag changes; answering a repeated DO or WILL could let both sides
// confirm each other without end.
void Decoder::Negotiate(std::uint8_t verb, std::uint8_t option) {
    switch (verb) {
        case kDo:
            if (option == kOptComPort) com_port_accepted_ = true;
            if (!We_Will(option)) {
                Append_Verb(kWont, option, replies_);
            } else if (!will_[option]) {
                will_[option] = true;
                Append_Verb(kWill, option, replies_);
            }
            break;
        case kDont:
            if (option == kOptComPort) com_port_accepted_ = false;
            if (will_[option]) {
                will_[option] = false;
                Append_Verb(kWont, option, replies_);
            }
            break;
        case kWill:
            if (!We_Want(option)) {
                Append_Verb(kDont, option, replies_);
            } else if (!do_[option]) {
                do_[option] = true;
                Append_Verb(kDo, option, replies_);
            }
            break;
        case kWont:
            if (do_[option]) {
                do_[option] = false;
                Append_Verb(kDont, option, replies_);
            }
            break;
        default: break;
    }
}

void Decoder::Subnegotiation() {
    // sb_ holds option, command, then the value with its escapes already removed; two bytes alone
    // are a command with an empty value.
    if (sb_.size() < 2 || sb_[0] != kOptComPort) return;
    const std::uint8_t command = sb_[1];
    if (command < kServerOffset) return;  // a server asks nothing of a client we need to answer
    last_answer_ = command;
    last_value_.assign(sb_.begin() + 2, sb_.end());
    // Reports are ORed together, so an error in an earlier one survives a later report without it.
    if (command == kServerOffset + kNotifyLineState && sb_.size() >= 3) line_state_ |= sb_[2];
}

// Reading clears the bits, so a reported error is handed out once.
std::uint8_t Decoder::Take_Line_State() {
    const std::uint8_t s = line_state_;
    line_state_ = 0;
    return s;
}

}  // namespace vek::dev::telnet
