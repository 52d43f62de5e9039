// Why the last system call failed, in the system's words, for the host's
// diagnostics. The link's codes and messages do not depend on it.
#pragma once
#include <cstddef>

namespace vek {

// Room a whole copy of the text takes, its terminating zero included.
inline constexpr std::size_t kSystemErrorMessageSize = 256;

// Copies the text into out ("" when no system call has failed), cut to
// size - 1 characters and always terminated.
void Copy_System_Error_Message(char* out, std::size_t size);

}  // namespace vek
