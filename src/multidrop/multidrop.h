// RS-485 multi-drop: several terminals share one line; the host wakes them
// with the start sequence (space parity) and selects one by its identifier
// (mark parity). After a selection the conversation goes on as on a
// point-to-point line, at the parity the selection left.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// Parity codes the multi-drop frames travel with.
inline constexpr std::uint8_t kParityMark = 3;
inline constexpr std::uint8_t kParitySpace = 4;
// The terminal has this long to answer a selection.
inline constexpr std::uint32_t kSelectAnswerMs = 1500;
// Identifier characters a selection frame carries.
inline constexpr std::size_t kIdentifierMax = 8;

// Stores the port settings for the next open; nothing is opened. 1, or 0
// with -8 for a missing or too long name (settings unchanged).
int Rs485_Set_Comm(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity);

// SYN 'M' 'D' at space parity, 25 ms apart, on a freshly opened port that is
// closed again. 1 when all three bytes were written. Parity stays space.
int Rs485_MDropStart();

// SYN ENQ and the first 8 characters of id at mark parity, 25 ms apart;
// 1 when the terminal answers ACK within 1500 ms. id is only read.
int Rs485_CheckID(const char* id);

}  // namespace vek
