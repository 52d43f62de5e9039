// The serial port and the byte operations every exchange is built from.
// What the features use of it is in port.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/port.h"

namespace vek {

int Set_Comm(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity);
void Open_Comm();
int Wait_Time(std::uint32_t ms);

// Frame bytes queued like Send_Byte; the frame goes out in one write.
void Queue_Bytes(const std::uint8_t* bytes, std::size_t n);

// A run of a reply in one call: with bytes ahead, hands out those up to and
// including the first `stop` byte, at most n (n >= 1), at once; with none,
// reads one byte as Read_Byte does, and unless it is `stop`, takes what
// has arrived after it for the next runs (take_arrived, where the device
// offers it). 0 on silence (the time-out flag set, -4 recorded), else the
// count.
std::size_t Read_Until(std::uint8_t stop, std::uint8_t* area, std::size_t n);
// One read of n bytes (1..255); area needs n + 1 bytes. Result 1 when at
// least one byte arrived; *got (optional) receives the count. `then`: for
// the rest of a block whose start has just arrived, the bytes the caller
// reads right after (its checksum); where the line's speed paces the bytes,
// the read sleeps through their line time instead of waking for every few.
int Read_Bytes(std::uint8_t* area, std::size_t n, std::size_t* got = nullptr, std::size_t then = 0);

// Bounds the reads from now on as a whole: none waits past `waits` times
// the longest wait of a single-byte read under the time-outs in force (no
// bound when they set no limit); a read that would have to ends there as
// silence (-4, the timeout flag). Bytes already received are still handed
// out. A new call starts the bound afresh; End_Read_Span lifts it.
void Begin_Read_Span(std::uint32_t waits);
void End_Read_Span();

// Immediate writes whose result the caller needs.
int Write_Bytes(const std::uint8_t* bytes, std::size_t n);

}  // namespace vek
