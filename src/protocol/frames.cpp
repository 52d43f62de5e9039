#include "protocol/frames.h"

#include <cstring>

#include "link/errors.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "checksum.h"
#include "control_chars.h"

namespace vek {
namespace {

// More than this without ETX is a terminal that never ends its reply.
constexpr std::size_t kReplyDropLimit = 64 * 1024;
// A reply ends within this many wait times from its STX: the 255
// characters and the ETX of the longest one, each a wait time after the
// byte before it. A reply that trickles is given up there.
constexpr std::uint32_t kReplyWaits = 256;

bool Silent() { return Timed_Out(); }
bool Seven_Bit() { return Data_Bits_Setting() == 7; }

// A frame reaches the terminal whole or the step fails with the -3 of its
// write: an answer to a frame with its end cut off means nothing.
bool Frame_Went_Out() { return Flush_Output(); }

}  // namespace

int Send_Command(const char* text) {
    if (!Is_Online()) {
        Report_Error(ERR_NOT_ONLINE, "Error Not Remote Online");
        return 0;
    }
    Send_Byte(ctl::ENQ);
    Read_Byte();  // any byte: the terminal is listening
    if (Silent()) return 0;
    Send_Byte(ctl::STX);
    Queue_Bytes(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    Send_Byte(ctl::ETX);
    if (!Frame_Went_Out()) return 0;
    const std::uint8_t answer = Read_Byte();
    if (Silent()) return 0;
    return answer == ctl::ACK ? 1 : 0;
}

int Read_Text_Reply(char* area, std::size_t cap) {
    std::size_t pos = 0;
    std::size_t received = 0;
    bool ended = false;
    bool stopped = false;
    // A reply is taken a run at a time: the bytes already here up to ETX.
    // A run never reaches past ETX or past the byte that breaks the drop
    // limit, so what follows either is left for the next read.
    std::uint8_t run[64];
    // Timed from the first byte, and once more from the first STX: noise
    // before it takes nothing from the reply's own time, and no later STX
    // can make the reply last for ever.
    bool seen_stx = false;
    while (!ended && !stopped) {
        const std::size_t room = kReplyDropLimit + 1 - received;
        const std::size_t n = Read_Until(ctl::ETX, run, room < sizeof run ? room : sizeof run);
        if (n == 0) break;  // silence, or the reply's time is up
        if (received == 0 && run[0] != ctl::STX) Begin_Read_Span(kReplyWaits);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = run[i];
            if (++received > kReplyDropLimit) {
                Report_Error(ERR_READ_TIMEOUT, "Read Time Out");
                Mark_Timed_Out();
                stopped = true;
                break;
            }
            if (b == ctl::STX) {
                if (!seen_stx) Begin_Read_Span(kReplyWaits);
                seen_stx = true;
                pos = 0;
            } else if (b == ctl::ETX) {
                ended = true;
                break;
            } else if (pos < cap - 1) {
                area[pos++] = static_cast<char>(b);
            }
        }
    }
    End_Read_Span();
    area[pos] = '\0';
    Send_Byte(ctl::ACK);
    return ended ? 1 : 0;
}

int Send_Counted_Block(const std::uint8_t* bytes, std::size_t n) {
    n &= 0xFF;
    const std::uint8_t sum = Block_Checksum(bytes, n, Seven_Bit());
    Send_Byte(static_cast<std::uint8_t>(n));
    Queue_Bytes(bytes, n);
    Send_Byte(sum);
    if (!Frame_Went_Out()) return 0;
    const std::uint8_t answer = Read_Byte();
    if (Silent()) return 0;
    return answer == ctl::ACK ? 1 : 0;
}

int Read_Counted_Block(std::uint8_t* area, std::size_t cap, std::size_t* length) {
    // Not cleared: only the bytes that arrived are copied or summed.
    std::uint8_t work[kReplyArea + 1];
    const std::size_t len = Read_Byte();
    if (length != nullptr) *length = len;
    if (Silent()) return 0;
    std::size_t got = 0;
    // The checksum follows the payload: both are on their way.
    if (len > 0) Read_Bytes(work, len, &got, 1);
    // Whatever arrived is the caller's, even if the block then fails; the
    // positions the terminal never reached keep what they held.
    std::memcpy(area, work, got < cap ? got : cap);
    if (len < cap) area[len] = 0;
    if (Silent()) return 0;
    const std::uint8_t sum = Read_Byte();
    if (Silent()) return 0;
    if (got < len) return 0;  // a lost byte never passes as data
    return Block_Checksum(work, len, Seven_Bit()) == sum ? 1 : 0;
}

int Send_Block_Retry(const std::uint8_t* bytes, std::size_t n) {
    n &= 0xFF;
    // Always the full sum: a 7-bit line drops the top bit on its own.
    const std::uint8_t sum = Block_Checksum(bytes, n, false);
    for (int attempts_left = 10;;) {
        Read_Byte();  // prompt byte, any value
        if (Silent()) return 0;
        Send_Byte(static_cast<std::uint8_t>(n));
        Queue_Bytes(bytes, n);
        Send_Byte(sum);
        if (!Frame_Went_Out()) return 0;
        const std::uint8_t answer = Read_Byte();
        if (Silent()) return 0;
        if (answer == ctl::ACK) return 1;
        if (answer != ctl::NAK) return 0;
        if (--attempts_left == 0) {
            Send_Byte(ctl::DC3);
            return 0;
        }
        Send_Byte(ctl::ENQ);
    }
}

}  // namespace vek
