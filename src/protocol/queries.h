// A command frame followed by the terminal's answer: the two request shapes
// of the terminal's commands.
#pragma once
#include <cstdint>

namespace vek {

// Command frame, then (only if acknowledged) a text reply into out (256 bytes).
int Query_Text(const char* command, char* out);

// Command frame, then (only if acknowledged) a counted block into work,
// a cleared 256-byte area that takes any announced length; the block is
// answered ACK when good and ENQ when not.
int Query_Block(const char* command, std::uint8_t* work);

}  // namespace vek
