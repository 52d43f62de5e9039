// The system's reasons about ports, as the tool reads them on POSIX.
#include <cerrno>
#include <cstring>
#include <string>

#include "../platform.h"

namespace vek::cli {
namespace {

// The library keeps strerror's text; the same text names the same errno.
bool Is(const std::string& text, int code) { return text == std::strerror(code); }

}  // namespace

std::string Port_Open_Hint(const std::string& system_text) {
    if (Is(system_text, EACCES) || Is(system_text, EPERM)) return " (is your user in the dialout group?)";
    if (Is(system_text, EBUSY)) return " (held by another program)";
    return {};
}

bool Says_Device_Gone(const std::string& system_text) {
    // A serial device that hangs up reads as EIO; a device server that
    // closes the connection as ECONNRESET (or EPIPE on a write).
    return Is(system_text, EIO) || Is(system_text, ENXIO) || Is(system_text, ENODEV) ||
           Is(system_text, ECONNRESET) || Is(system_text, EPIPE);
}

}  // namespace vek::cli
