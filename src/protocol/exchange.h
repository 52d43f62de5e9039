// The small vocabulary that terminal features speak besides the frames:
// single control characters, one awaited byte, silence within a bound, and
// the port itself for the features that open and close it (multi-drop).
// Features use this and the frames, never the byte layer below.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// One control character (ENQ, ACK, NAK, ESC, CR, DC3 ...). A failed send
// records -3; the exchange goes on either way.
void Send_Control(std::uint8_t c);
// Writes what has been sent so far now; false when that write failed (its
// -3 recorded), for a step whose success depends on its byte leaving.
bool Sent_Out();

// One byte from the terminal within the read time-out; 0 and -4 on silence
// (Last_Read_Silent tells a received 0 from silence).
std::uint8_t Await_Byte();

// True when the last read of any exchange brought nothing.
bool Last_Read_Silent();
// Forget the silence of an earlier exchange (one-call transfers start so).
void Forget_Silence();

// Await_Byte that never waits for ever: when the port's read time-outs set
// no limit on the first byte, this one read waits at most max_ms, and the
// port's own time-outs are put back afterwards.
std::uint8_t Await_Byte_Within(std::uint32_t max_ms);

// Reads and drops whatever the terminal sends within max_ms (stops soon
// after the last byte). Records nothing.
void Drain_Within(std::uint32_t max_ms);

// The wait time the host configured; 0 is "no limit".
std::uint32_t Configured_Wait_Time();

// Keeps the error code as it is now over a cleanup step (an ESC on a line
// that went away must not replace the code of the step that failed).
class KeepErrorCode {
public:
    KeepErrorCode();
    ~KeepErrorCode();
    KeepErrorCode(const KeepErrorCode&) = delete;
    KeepErrorCode& operator=(const KeepErrorCode&) = delete;

private:
    std::int32_t code_;
};

// ---- The port, for features that open and close it themselves ----

// Port name, baud rate, data bits, stop bits and parity for the next open;
// no device is touched. 0 and -8 for a missing or too long name, which
// changes nothing.
int Store_Port_Settings(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity);
bool Port_Is_Held();
// Opens the port with the stored settings (-8 on failure) and leaves its
// read time-outs to the caller (Apply_Read_Timeouts before any read).
void Open_Port();
void Close_Port();
// The held port sends bytes with the parity it was configured with; a raw
// network port carries data bytes only. False with no port held.
bool Port_Carries_Parity();
// Applies the read time-outs of wait time ms to the open port (-1, -2).
int Apply_Read_Timeouts(std::uint32_t ms);
// Each byte alone, 25 ms after the previous one; 1 when all were written.
int Send_Paced(const std::uint8_t* bytes, std::size_t n);
// Writes what is queued, then keeps the port as it is for ms: closing puts
// the port's own settings back at once, and the last bytes must still reach
// the line with the settings they were sent under (a drain can return while
// an adapter or a pseudo-terminal's peer has yet to take them).
void Hold_Line(std::uint32_t ms);

}  // namespace vek
