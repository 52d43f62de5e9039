#include "protocol/queries.h"

#include <cstring>

#include "link/serial_port.h"
#include "control_chars.h"
#include "protocol/frames.h"

namespace vek {

int Query_Text(const char* command, char* out) {
    if (Send_Command(command) == 0) return 0;
    return Read_Text_Reply(out, kReplyArea);
}

int Query_Block(const char* command, std::uint8_t* work) {
    // Cleared before the command, so a refused one leaves zeros and not old data.
    std::memset(work, 0, kReplyArea);
    if (Send_Command(command) == 0) return 0;
    if (Read_Counted_Block(work, kReplyArea) == 0) {
        Send_Byte(ctl::ENQ);
        return 0;
    }
    Send_Byte(ctl::ACK);
    return 1;
}

}  // namespace vek
