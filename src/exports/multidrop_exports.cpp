// Exports of the RS-485 multi-drop selection.
#include "exports/guard.h"
#include "multidrop/multidrop.h"
#include "vek/vek.h"

using namespace vek;

extern "C" {

VEK_API int VEK_CALL VEK_Rs485_Set_Comm(const char* port, int baud, int data_bits, int stop_bits, int parity) {
    if (port == nullptr) return 0;
    return Guarded([&] {
        // The baud conversion wraps negative values, as in VEK_Remot_Set_Comm.
        return Rs485_Set_Comm(port, static_cast<std::uint32_t>(baud), data_bits, stop_bits, parity);
    });
}

VEK_API int VEK_CALL VEK_Rs485_MDropStart(void) { return Guarded([] { return Rs485_MDropStart(); }); }

VEK_API int VEK_CALL VEK_Rs485_CheckID(char* id) {
    // Only null can be detected here. No size travels with id, so the caller must supply a buffer
    // large enough for what the core writes.
    if (id == nullptr) return 0;
    return Guarded([&] { return Rs485_CheckID(id); });
}

}  // extern "C"
