// Error codes, their messages and the diagnostics rule.
#pragma once
#include <cstdint>

#include "vek/vek.h"

namespace vek {

enum : std::int32_t {
    ERR_NOT_OPEN = -1,
    ERR_TIMEOUTS = -2,
    ERR_SEND_CHAR = -3,
    ERR_READ_TIMEOUT = -4,
    ERR_PARITY = -5,
    ERR_REMOTE = -6,
    ERR_NOT_ONLINE = -7,
    ERR_COMM = -8,
    ERR_CHECKSUM = -9,
    ERR_UPLOAD_SET = -10,
    ERR_OPEN_FILE = -11,
    ERR_TASK_FILE = -20,
};

// Shows text through the message handler while the debug switch is 1.
void Show_Debug_Message(const char* text);
// Show_Debug_Message(text) (when text is not null), then last error := code.
void Report_Error(std::int32_t code, const char* text);

const char* Error_Text(int code);

}  // namespace vek
