// The operating system's reason for the last failed system call the library
// made, kept for VEK_System_Error_Message. The library's own messages and
// codes stay as they are; this only says why.
#pragma once

namespace vek::dev {

// The kept text; "" when no system call has failed.
const char* System_Error_Text();

// Keeps text (cut to the room there is) as the reason.
void Keep_System_Error(const char* text);

// Keeps the platform's text for an error number: errno on POSIX, a
// GetLastError code on Windows. One implementation per platform.
void Keep_System_Error_Code(unsigned long code);

}  // namespace vek::dev
