// Exports of the link: state, errors, diagnostics, serial port.
#include "exports/guard.h"
#include "link/errors.h"
#include "link/hooks.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "link/system_error.h"
#include "vek/vek.h"

using namespace vek;

extern "C" {

VEK_API int VEK_CALL VEK_Get_Last_Error(void) {
    return Guarded([] { return Take_Last_Error(); });
}

VEK_API int VEK_CALL VEK_Remot_Set_Debug_On(void) {
    return Guarded([] {
        Set_Debug(true);
        return 1;
    });
}

VEK_API int VEK_CALL VEK_Remot_Set_Debug_Off(void) {
    return Guarded([] {
        Set_Debug(false);
        return 1;
    });
}

// Static texts, no state: answered also from inside a handler.

VEK_API const char* VEK_CALL VEK_Error_Message(int code) { return Error_Text(code); }

VEK_API const char* VEK_CALL VEK_Version(void) { return VEK_VERSION_TEXT; }

// The kept text is library state that any failing call rewrites: each
// thread gets a copy of its own, taken under the lock, which stays whole
// until this thread asks again.
VEK_API const char* VEK_CALL VEK_System_Error_Message(void) {
    thread_local char text[kSystemErrorMessageSize] = "";
    if (!Guarded_Read([] { Copy_System_Error_Message(text, sizeof text); })) text[0] = '\0';
    return text;
}

VEK_API void VEK_CALL VEK_Set_Message_Handler(VEK_Message_Handler fn, void* ctx) {
    Guarded_Void([&] { Set_Message_Handler(fn, ctx); });
}

VEK_API void VEK_CALL VEK_Set_Trace_Handler(VEK_Trace_Handler fn, void* ctx) {
    Guarded_Void([&] { Set_Trace_Handler(fn, ctx); });
}

VEK_API int VEK_CALL VEK_Remot_Set_Comm(const char* port, int baud, int data_bits, int stop_bits, int parity) {
    if (port == nullptr) return 0;
    return Guarded([&] {
        return Remot_Set_Comm(port, static_cast<std::uint32_t>(baud), data_bits, stop_bits, parity);
    });
}

VEK_API void VEK_CALL VEK_Remot_Open_Comm(void) {
    Guarded_Void([] { Remot_Open_Comm(); });
}

VEK_API int VEK_CALL VEK_Remot_Close_Comm(void) { return Guarded([] { return Remot_Close_Comm(); }); }

VEK_API int VEK_CALL VEK_Wait_Time(unsigned int ms) { return Guarded([&] { return Wait_Time(ms); }); }

}  // extern "C"
