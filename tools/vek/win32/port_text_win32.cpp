// The system's reasons about ports, as the tool reads them on Windows.
#include <string>

#include "../platform.h"
#include "system_text.h"

namespace vek::cli {
namespace {

std::string Without_Stop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

// The library keeps FormatMessage's text for the code.
bool Is(const std::string& text, DWORD code) { return Without_Stop(text) == Without_Stop(System_Text(code)); }

}  // namespace

std::string Port_Open_Hint(const std::string& system_text) {
    // A COM port open in another program is refused with "Access is denied".
    if (Is(system_text, ERROR_ACCESS_DENIED) || Is(system_text, ERROR_SHARING_VIOLATION)) {
        return " (held by another program)";
    }
    return {};
}

bool Says_Device_Gone(const std::string& system_text) {
    return Is(system_text, ERROR_DEVICE_REMOVED) || Is(system_text, ERROR_BAD_COMMAND) ||
           Is(system_text, ERROR_DEVICE_NOT_CONNECTED) || Is(system_text, ERROR_GEN_FAILURE) ||
           Is(system_text, WSAECONNRESET);
}

}  // namespace vek::cli
