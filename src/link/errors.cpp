/*
 * Records the last error code and supplies the fixed text for each code. Report_Error settles
 * pending output first, then shows its text if debugging is on, and stores the code last.
 * Error_Text is a plain lookup that reads no library state.
 */
#include "link/errors.h"

#include "link/hooks.h"
#include "link/link_state.h"
#include "link/serial_port.h"

namespace vek {

void Show_Debug_Message(const char* text) {
    if (Link().debug) Show_Message(text);
}

void Report_Error(std::int32_t code, const char* text) {
    // Bytes sent before this step fail (and record their -3) before it.
    Flush_Output();
    if (text != nullptr) Show_Debug_Message(text);
    // Stored after the flush, so this code replaces a -3 the flush may have recorded.
    Link().last_error = code;
}

// Returns string literals, which the caller must not free. Codes without a case, such as -12, give
// "Unknown error".
const char* Error_Text(int code) {
    switch (code) {
        case 0: return "No error";
        case ERR_NOT_OPEN: return "Error Comm. Not Open";
        case ERR_TIMEOUTS: return "Error Set Comm. Timeouts";
        case ERR_SEND_CHAR: return "Error Send Char.";
        case ERR_READ_TIMEOUT: return "Read Time Out";
        case ERR_PARITY: return "Parity Error";
        case ERR_REMOTE: return "Remote Error";
        case ERR_NOT_ONLINE: return "Error Not Remote Online";
        case ERR_COMM: return "Error opening COM port";
        case ERR_CHECKSUM: return "Checksum Error";
        case ERR_UPLOAD_SET: return "Upload Set Error";
        case ERR_OPEN_FILE: return "Error Open File.";
        case ERR_TASK_FILE: return "Open file Error";
        default: return "Unknown error";
    }
}

}  // namespace vek
