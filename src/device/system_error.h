// The operating system's reason for the last failed system call the library
// made, kept for VEK_System_Error_Message. The library's own messages and
// codes stay as they are; this only says why.
#pragma once
#include <cstddef>

namespace vek::dev {

// Room the kept text has, its terminating zero included.
inline constexpr std::size_t kSystemErrorTextSize = 256;

// Copies the kept text ("" when no system call has failed) into out, cut to
// size - 1 characters and always terminated. Callers hand the copy on, so a
// later failure cannot change a text the host is still reading.
void Copy_System_Error_Text(char* out, std::size_t size);

// Keeps text (cut to the room there is) as the reason.
void Keep_System_Error(const char* text);

// Keeps the platform's text for an error number: errno on POSIX, a
// GetLastError code on Windows. One implementation per platform.
void Keep_System_Error_Code(unsigned long code);

// Keeps the platform's text for a port name the library refuses before any
// system call (relative, too long): what the system says of a name it
// cannot take. One implementation per platform.
void Keep_Refused_Name_Error();

}  // namespace vek::dev
