// The port and the single-byte operations, as the terminal features use
// them besides the frames: control characters, one awaited byte, bounded
// silence, and the port itself for a feature that opens and closes it
// (multi-drop). The rest of the byte layer stays in serial_port.h.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// Stores the five port settings for the next open without touching any
// device. A missing or too long name is refused (-8) and nothing changes.
int Store_Comm_Settings(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity);
// Opens the port with the stored settings (-8 on failure) without the wait
// time's read time-outs: for a port opened to send frames, whose caller
// reads nothing or sets its own time-outs (a port that cannot keep any
// still sends).
void Open_Comm_Without_Timeouts();
int Close_Comm();
// The held device sends bytes with the parity configured (a raw network
// port does not); false with no device held.
bool Device_Carries_Parity();

// Applies the read time-outs of wait time t ms to the open port (-1, -2).
int Set_Read_Timeouts(std::uint32_t t);
// Writes what is queued, then keeps the port as it is for ms.
void Delay_Ms(std::uint32_t ms);

// Single-byte send (a control character): -3 on failure, callers go on
// either way. Queued with the other frame bytes and written, in order,
// before the next read.
void Send_Byte(std::uint8_t b);
// Writes whatever is queued in one write; also called before every read,
// delay and error report and at the end of every exported call, so no byte
// is left behind and a failed byte's -3 comes before the codes of later
// steps. False when the write failed (-3 recorded, once per single byte
// queued and at least once): for a step whose success depends on its byte
// leaving.
bool Flush_Output();

// Returns the byte, or 0 with the timeout flag set (-4) on silence
// (Timed_Out tells a received 0 from silence).
std::uint8_t Read_Byte();

// Read_Byte that never waits for ever: when the port's time-outs set no
// limit on the first byte, the wait time max_ms applies to this one read, and
// the port's own time-outs are put back afterwards.
std::uint8_t Read_Byte_Bounded(std::uint32_t max_ms);

// Reads and drops what the terminal sends within max_ms (for instance the
// answer to an ESC that ended an upload early, which would otherwise be
// taken as the answer to the next handshake). Records nothing.
void Drain_Input(std::uint32_t max_ms);

// Each byte alone, 25 ms after the previous one; 1 when all were written.
int Write_Paced(const std::uint8_t* bytes, std::size_t n);

}  // namespace vek
