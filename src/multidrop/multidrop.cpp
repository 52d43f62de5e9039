#include "multidrop/multidrop.h"

#include "link/errors.h"
#include "link/link.h"
#include "link/port.h"
#include "control_chars.h"

namespace vek {
namespace {

constexpr std::uint8_t kStartSequence[] = {ctl::SYN, 'M', 'D'};
// The last byte of a frame keeps the line's parity for one pacing gap
// before closing changes the port's settings back: closing puts them back at
// once, and a drain can return while an adapter or a pseudo-terminal's peer
// has yet to take the last bytes.
constexpr std::uint32_t kLastByteHoldMs = 25;

// The selection runs under its own answer window; the host's wait time is
// back in place however the call ends.
class TemporaryWaitTime {
public:
    explicit TemporaryWaitTime(std::uint32_t ms) : saved_(Wait_Time_Setting()) { Set_Wait_Time_Setting(ms); }
    ~TemporaryWaitTime() { Set_Wait_Time_Setting(saved_); }
    TemporaryWaitTime(const TemporaryWaitTime&) = delete;
    TemporaryWaitTime& operator=(const TemporaryWaitTime&) = delete;

private:
    std::uint32_t saved_;
};

// Closes a port held from an earlier conversation, clears the error code and
// opens the port again under the parity just set. True when it opened on a
// line that carries that parity: the frames are told apart by it alone, and
// a raw network port would send them all as plain bytes. The read
// time-outs are not part of it: the start sequence reads nothing (and goes
// out on a port that cannot keep any), the selection applies its own.
bool Reopen_Port() {
    if (Port_Held()) Close_Comm();
    Set_Last_Error(0);
    Open_Comm_Without_Timeouts();
    if (Last_Error() != 0) return false;
    if (!Device_Carries_Parity()) {
        Close_Comm();
        Report_Error(ERR_COMM, "Port cannot carry parity (multi-drop needs a serial or rfc2217:// port)");
        return false;
    }
    return true;
}

// Nobody was selected: the parity goes back to space, as the start
// sequence left it, instead of carrying on at the selection's mark.
int Selection_Failed() {
    Set_Parity_Setting(kParitySpace);
    return 0;
}

}  // namespace

int Rs485_Set_Comm(const char* name, std::uint32_t baud, int data_bits, int stop_bits, int parity) {
    return Store_Comm_Settings(name, baud, data_bits, stop_bits, parity);
}

int Rs485_MDropStart() {
    Set_Parity_Setting(kParitySpace);
    if (!Reopen_Port()) return 0;
    const int written = Write_Paced(kStartSequence, sizeof kStartSequence);
    Delay_Ms(kLastByteHoldMs);
    Close_Comm();
    return written;
}

int Rs485_CheckID(const char* id) {
    // The caller's text is never written: a longer identifier is sent by its
    // first characters and left as it was.
    std::uint8_t frame[2 + kIdentifierMax] = {ctl::SYN, ctl::ENQ};
    std::size_t n = 2;
    while (n < sizeof frame && id[n - 2] != '\0') {
        frame[n] = static_cast<std::uint8_t>(id[n - 2]);
        ++n;
    }

    Set_Parity_Setting(kParityMark);
    const TemporaryWaitTime window(kSelectAnswerMs);
    if (!Reopen_Port()) return Selection_Failed();
    // A port without read time-outs stays open, as the failure left it.
    if (Set_Read_Timeouts(kSelectAnswerMs) == 0) return Selection_Failed();

    Write_Paced(frame, n);  // a lost byte shows as a missing or wrong answer
    const std::uint8_t answer = Read_Byte();
    if (Timed_Out()) {
        // The CR ends the frame for every terminal on the line. A CR that
        // cannot be written records its -3 over the silence, as every failed
        // byte does: the code says what its message said.
        Send_Byte(ctl::CR);
        Delay_Ms(kLastByteHoldMs);
        Close_Comm();
        return Selection_Failed();
    }
    if (Parity_Error_Pending()) {
        Report_Error(ERR_PARITY, "Parity Error");
        Clear_Parity_Error();
        Close_Comm();
        return Selection_Failed();
    }
    Close_Comm();
    return answer == ctl::ACK ? 1 : 0;
}

}  // namespace vek
