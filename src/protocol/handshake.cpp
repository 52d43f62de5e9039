#include "protocol/handshake.h"

#include "link/errors.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "control_chars.h"

namespace vek {

int Go_Online() {
    Set_Last_Error(0);
    if (Set_Read_Timeouts(Wait_Time_Setting()) == 0) return 0;

    // ENQ -> ACK, 'U' -> BEL, 'T' -> any byte.
    struct Step {
        std::uint8_t send;
        int expect;  // -1: any answer
    };
    constexpr Step kSteps[] = {{ctl::ENQ, ctl::ACK}, {'U', ctl::BEL}, {'T', -1}};
    for (const Step& step : kSteps) {
        Send_Byte(step.send);
        const std::uint8_t answer = Read_Byte();
        if (Timed_Out()) {
            Send_Byte(ctl::CR);
            return 0;
        }
        if (step.expect >= 0 && answer != step.expect) {
            Report_Error(ERR_REMOTE, "Remote Error");
            return 0;
        }
    }
    if (Parity_Error_Pending()) {
        Report_Error(ERR_PARITY, "Parity Error");
        Clear_Parity_Error();
        Set_Online(true);
        return 0;
    }
    Set_Online(true);
    return 1;
}

int Go_Offline() {
    if (!Port_Configured()) Open_Comm();
    Send_Byte(ctl::ESC);
    Flush_Output();
    Set_Online(false);
    return 1;
}

}  // namespace vek
