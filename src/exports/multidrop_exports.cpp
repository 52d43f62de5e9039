// Exports of the RS-485 multi-drop selection.
#include <cstdint>

#include "exports/api_cores.h"
#include "exports/guard.h"
#include "multidrop/multidrop.h"

namespace vek::api {

int Rs485_Set_Comm(Context& link, const char* port, int baud, int data_bits, int stop_bits, int parity) {
    if (port == nullptr) return 0;
    return Guarded(link, [&] {
        return vek::Rs485_Set_Comm(port, static_cast<std::uint32_t>(baud), data_bits, stop_bits, parity);
    });
}

int Rs485_MDropStart(Context& link) { return Guarded(link, [] { return vek::Rs485_MDropStart(); }); }

int Rs485_CheckID(Context& link, char* id) {
    if (id == nullptr) return 0;
    return Guarded(link, [&] { return vek::Rs485_CheckID(id); });
}

}  // namespace vek::api
