// The Telnet side of an rfc2217:// port: escaping data bytes, the COM port
// option's commands, and a decoder that takes the server's stream apart
// into data bytes, option negotiation and subnegotiations. Pure: no
// sockets, so every byte is tested on any build machine. The decoder keeps
// its state between calls, so a command split across reads is understood.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/device.h"

namespace vek::dev::telnet {

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptBinary = 0;
inline constexpr std::uint8_t kOptSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptComPort = 44;

// COM port option commands, client to server; the server answers with the
// same code plus kServerOffset.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kNotifyLineState = 6;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kPurgeReceived = 1;  // the server's buffer of bytes from the line
inline constexpr std::uint8_t kServerOffset = 100;

// SET-CONTROL values.
inline constexpr std::uint8_t kDtrOn = 8;
inline constexpr std::uint8_t kDtrOff = 9;
inline constexpr std::uint8_t kRtsOn = 11;
inline constexpr std::uint8_t kRtsOff = 12;

// Line state bits (NOTIFY-LINESTATE, SET-LINESTATE-MASK).
inline constexpr std::uint8_t kLineOverrun = 0x02;
inline constexpr std::uint8_t kLineParity = 0x04;
inline constexpr std::uint8_t kLineFraming = 0x08;

// Appends bytes to out with every 0xFF doubled.
void Append_Escaped(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& out);

// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
void Append_Com_Port(std::uint8_t command, const std::uint8_t* value, std::size_t n, std::vector<std::uint8_t>& out);

// Our parity code (0 none .. 4 space) and stop bit code (0 one, 1 one and a
// half, 2 two) in the option's value codes; 0 for a code we do not have.
std::uint8_t Parity_Value(std::uint8_t parity);
std::uint8_t Stop_Size_Value(std::uint8_t stop_bits);

// The commands that set the line: baud rate, data size, parity, stop size,
// and the line state mask that asks for parity, framing and overrun
// reports. False (out untouched) for settings the option cannot express.
bool Append_Line_Settings(const LineSettings& s, std::vector<std::uint8_t>& out);

// DTR, then RTS.
void Append_Control_Lines(bool dtr, bool rts, std::vector<std::uint8_t>& out);

class Decoder {
public:
    // What a client says first: it will speak the COM port option, and both
    // sides send binary (no CR NUL stuffing) without go-aheads.
    void Greeting(std::vector<std::uint8_t>& out);
    // Takes one byte from the server. True when it is a data byte, then
    // stored at *data. Answers to the server's negotiation are appended to
    // Replies().
    bool Feed(std::uint8_t byte, std::uint8_t* data);

    // Negotiation answers waiting to be sent; the caller sends and clears.
    std::vector<std::uint8_t>& Replies() { return replies_; }
    // Line state bits reported since the last call, then forgotten.
    std::uint8_t Take_Line_State();
    // Whether the server agreed to speak the COM port option (DO 44).
    bool Com_Port_Accepted() const { return com_port_accepted_; }
    // The last COM port answer: command (with kServerOffset) and value.
    std::uint8_t Last_Answer() const { return last_answer_; }
    const std::vector<std::uint8_t>& Last_Answer_Value() const { return last_value_; }

private:
    enum class State { Data, Iac, Option, Sb, SbIac };
    void Negotiate(std::uint8_t verb, std::uint8_t option);
    void Subnegotiation();

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sb_;
    std::vector<std::uint8_t> replies_;
    std::uint8_t line_state_ = 0;
    bool com_port_accepted_ = false;
    // The state of each option on our side (will_) and the server's (do_),
    // so a request that changes nothing gets no answer and negotiation
    // never loops.
    bool will_[256] = {};
    bool do_[256] = {};
    std::uint8_t last_answer_ = 0;
    std::vector<std::uint8_t> last_value_;
};

// Subnegotiations longer than this are cut (kept to this many bytes): no
// COM port answer is near it.
inline constexpr std::size_t kSubnegotiationMax = 64;

}  // namespace vek::dev::telnet
