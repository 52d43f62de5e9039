#include "link/link.h"

#include "link/link_state.h"
#include "link/serial_port.h"

namespace vek {

std::int32_t Last_Error() { return Link().last_error; }
void Set_Last_Error(std::int32_t code) { Link().last_error = code; }
std::int32_t Take_Last_Error() {
    const std::int32_t code = Link().last_error;
    Link().last_error = 0;
    return code;
}

KeepErrorCode::KeepErrorCode() {
    Flush_Output();
    code_ = Last_Error();
}
KeepErrorCode::~KeepErrorCode() {
    Flush_Output();
    Set_Last_Error(code_);
}

bool Is_Online() { return Link().online; }
void Set_Online(bool online) { Link().online = online; }

bool Debug_On() { return Link().debug; }
void Set_Debug(bool on) { Link().debug = on; }

std::uint32_t Wait_Time_Setting() { return Link().wait_time; }
void Set_Wait_Time_Setting(std::uint32_t ms) { Link().wait_time = ms; }

std::uint8_t Data_Bits_Setting() { return Link().settings.data_bits; }
std::uint8_t Parity_Setting() { return Link().settings.parity; }
// Only stored: an open port keeps its parity until Remot_Open_Comm next configures the line.
void Set_Parity_Setting(std::uint8_t parity) { Link().settings.parity = parity; }

bool Port_Held() { return Link().handle != nullptr; }
bool Port_Configured() { return Link().port_configured; }

bool Timed_Out() { return Link().timed_out; }
void Clear_Timeout() { Link().timed_out = false; }
void Mark_Timed_Out() { Link().timed_out = true; }

bool Parity_Error_Pending() { return Link().parity_error; }
void Clear_Parity_Error() { Link().parity_error = false; }

}  // namespace vek
