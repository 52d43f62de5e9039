// The serial port and the byte operations every exchange is built from.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

int Remot_Set_Comm(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity);
// Stores the five port settings for the next open without touching any
// device. A missing or too long name is refused (-8) and nothing changes.
int Store_Comm_Settings(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity);
void Remot_Open_Comm();
// Remot_Open_Comm without the wait time's read time-outs: for a port opened
// to send frames, whose caller reads nothing or sets its own time-outs (a
// port that cannot keep any still sends).
void Open_Comm_Without_Timeouts();
int Remot_Close_Comm();
int Wait_Time(std::uint32_t ms);
// The held device sends bytes with the parity configured (a raw network
// port does not); false with no device held.
bool Device_Carries_Parity();

int Set_Read_Timeouts(std::uint32_t t);
void Delay_Ms(std::uint32_t ms);

// Single-byte send: -3 on failure, callers go on either way. Queued with the
// other frame bytes and written, in order, before the next read.
void Send_Byte(std::uint8_t b);
// Frame bytes queued like Send_Byte; the frame goes out in one write.
void Queue_Bytes(const std::uint8_t* bytes, std::size_t n);
// Writes whatever is queued in one write; also called before every read,
// delay and error report and at the end of every exported call, so no byte
// is left behind and a failed byte's -3 comes before the codes of later
// steps. False when the write failed (-3 recorded, once per single byte
// queued and at least once).
bool Flush_Output();

// Returns the byte, or 0 with the timeout flag set (-4) on silence.
std::uint8_t Read_Byte();
// A run of a reply in one call: with bytes ahead, hands out those up to and
// including the first `stop` byte, at most n (n >= 1), at once; with none,
// reads one byte as Read_Byte does. 0 on silence (the time-out flag set,
// -4 recorded), else the count.
std::size_t Read_Until(std::uint8_t stop, std::uint8_t* area, std::size_t n);
// One read of n bytes (1..255); area needs n + 1 bytes. Result 1 when at
// least one byte arrived; *got (optional) receives the count.
int Read_Bytes(std::uint8_t* area, std::size_t n, std::size_t* got = nullptr);

// Bounds the reads from now on as a whole: none waits past `waits` times
// the longest wait of a single-byte read under the time-outs in force (no
// bound when they set no limit); a read that would have to ends there as
// silence (-4, the timeout flag). Bytes already received are still handed
// out. A new call starts the bound afresh; End_Read_Span lifts it.
void Begin_Read_Span(std::uint32_t waits);
void End_Read_Span();

// Read_Byte that never waits for ever: when the port's time-outs set no
// limit on the first byte, the wait time max_ms applies to this one read, and
// the port's own time-outs are put back afterwards.
std::uint8_t Read_Byte_Bounded(std::uint32_t max_ms);

// Reads and drops what the terminal sends within max_ms (for instance the
// answer to an ESC that ended an upload early, which would otherwise be
// taken as the answer to the next handshake). Records nothing.
void Drain_Input(std::uint32_t max_ms);

// Immediate writes whose result the caller needs.
int Write_Bytes(const std::uint8_t* bytes, std::size_t n);
int Write_Paced(const std::uint8_t* bytes, std::size_t n);

}  // namespace vek
