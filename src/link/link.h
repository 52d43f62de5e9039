// The link state as the layers above see it: named operations, never its
// fields.
#pragma once
#include <cstdint>

namespace vek {

// The error code as recorded so far. Reading and setting it touch nothing
// else: a byte still queued records its -3 when it is written (before the
// next read, delay, error report, and at the end of every exported call), so
// a step that must count the -3 of the bytes it sent writes them out first
// (Flush_Output).
std::int32_t Last_Error();
void Set_Last_Error(std::int32_t code);
// The code, and the code cleared: what the host's error query does, once it
// has written out what is queued.
std::int32_t Take_Last_Error();

// Keeps the error code over a cleanup step (an ESC on a line that went away
// must not replace the code of the step that failed): the code kept counts
// the bytes sent before, and the cleanup's own bytes are written out before
// the code is put back.
class KeepErrorCode {
public:
    KeepErrorCode();
    ~KeepErrorCode();
    KeepErrorCode(const KeepErrorCode&) = delete;
    KeepErrorCode& operator=(const KeepErrorCode&) = delete;

private:
    std::int32_t code_ = 0;
};

bool Is_Online();
void Set_Online(bool online);

bool Debug_On();
void Set_Debug(bool on);

// The wait time the next online handshake applies.
std::uint32_t Wait_Time_Setting();
void Set_Wait_Time_Setting(std::uint32_t ms);

std::uint8_t Data_Bits_Setting();
std::uint8_t Parity_Setting();
void Set_Parity_Setting(std::uint8_t parity);

// A device is held (possibly not configured).
bool Port_Held();
// Held and configured: the port can carry bytes.
bool Port_Configured();

// The last read brought nothing. Every read clears it first.
bool Timed_Out();
void Clear_Timeout();
// Ends an exchange as if the terminal had gone silent.
void Mark_Timed_Out();

// A byte with a parity error arrived since the flag was last cleared.
bool Parity_Error_Pending();
void Clear_Parity_Error();

}  // namespace vek
