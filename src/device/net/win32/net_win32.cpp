// Network ports are not built for Windows yet: every open is refused with
// a clear reason, and the link reports "Error opening COM port".
#include "device/device.h"
#include "device/net/net_address.h"
#include "device/system_error.h"

namespace vek::dev {
namespace {

Device* Open(const char* name, std::uint32_t) {
    // A malformed name gets the same reason as on POSIX.
    NetAddress address;
    if (!Parse_Net_Address(name, &address)) {
        Keep_System_Error("Not a network port name: socket://HOST:PORT or rfc2217://HOST:PORT, "
                          "plain TCP, no user name, port 1 to 65535");
        return nullptr;
    }
    Keep_System_Error("Network ports (socket://, rfc2217://) are not available on Windows");
    return nullptr;
}
void Close(Device*) {}
ConfigureStep Configure(Device*, const LineSettings&) { return ConfigureStep::ApplyFailed; }
void Control_Lines(Device*, bool, bool) {}
bool Get_Timeouts(Device*, Timeouts*) { return false; }
TimeoutsStep Set_Timeouts(Device*, const Timeouts&) { return TimeoutsStep::ApplyFailed; }
bool Read(Device*, std::uint8_t*, std::size_t, std::size_t* got) {
    *got = 0;
    return false;
}
bool Write(Device*, const std::uint8_t*, std::size_t) { return false; }
bool Flush_Input(Device*) { return false; }
bool Line_Errors(Device*, unsigned* errors) {
    *errors = 0;
    return true;
}
void Delay(Device*, std::uint32_t) {}
bool Carries_Parity(Device*) { return false; }

const DeviceOps kNetOps = {
    "net", Open,  Close,       Configure,   Control_Lines, Get_Timeouts, Set_Timeouts,
    Read,  Write, Flush_Input, Line_Errors, Delay,         Carries_Parity,
};

}  // namespace

const DeviceOps& Net_Ops() { return kNetOps; }

}  // namespace vek::dev
