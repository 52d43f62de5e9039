// The frames every exchange with an online terminal is built from.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vek {

// Size of an area that takes any text reply or counted block with its
// terminating zero byte.
inline constexpr std::size_t kReplyArea = 256;

// ENQ, any byte, STX text ETX, ACK. -7 when offline (nothing sent).
int Send_Command(const char* text);

// Reads STX text ETX into area (cap bytes, default 256) and answers ACK.
// The area is always terminated. A reply longer than cap - 1 keeps its first
// cap - 1 characters; the rest is read and dropped up to ETX. A reply
// still without ETX 256 wait times after its STX fails as silence (-4).
int Read_Text_Reply(char* area, std::size_t cap = kReplyArea);

// length, payload, checksum; 1 when the terminal answers ACK.
int Send_Counted_Block(const std::uint8_t* bytes, std::size_t n);

// Receives a block into a cleared 256-byte work area and copies payload and
// terminator into area, at most cap bytes. 1 for a whole block with a correct
// checksum; a payload that arrived short fails like a wrong checksum.
// *length (optional) receives the announced length.
int Read_Counted_Block(std::uint8_t* area, std::size_t cap = kReplyArea, std::size_t* length = nullptr);

// Prompt byte, block, ACK; after NAK: ENQ and again, at most ten sends, then DC3.
int Send_Block_Retry(const std::uint8_t* bytes, std::size_t n);

}  // namespace vek
