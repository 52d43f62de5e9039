#include "protocol/handshake.h"

#include "link/errors.h"
#include "link/link_state.h"
#include "link/serial_port.h"
#include "protocol/control_chars.h"

namespace vek {

int Remot_Online() {
    LinkState& s = Link();
    s.last_error = 0;
    if (Set_Read_Timeouts(s.wait_time) == 0) return 0;

    // ENQ -> ACK, 'U' -> BEL, 'T' -> any byte.
    struct Step {
        std::uint8_t send;
        int expect;  // -1: any answer
    };
    constexpr Step kSteps[] = {{ctl::ENQ, ctl::ACK}, {'U', ctl::BEL}, {'T', -1}};
    for (const Step& step : kSteps) {
        Send_Byte(step.send);
        const std::uint8_t answer = Read_Byte();
        if (s.timeout_flag != 0) {
            Send_Byte(ctl::CR);
            return 0;
        }
        if (step.expect >= 0 && answer != step.expect) {
            Report_Error(ERR_REMOTE, "Remote Error");
            return 0;
        }
    }
    if (s.parity_error_flag != 0) {
        Report_Error(ERR_PARITY, "Parity Error");
        s.parity_error_flag = 0;
        s.online = 1;
        return 0;
    }
    s.online = 1;
    return 1;
}

int Remot_Offline() {
    LinkState& s = Link();
    if (s.port_open == 0) Remot_Open_Comm();
    Send_Byte(ctl::ESC);
    Flush_Output();
    s.online = 0;
    return 1;
}

}  // namespace vek
