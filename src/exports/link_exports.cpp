// Exports of the link: state, errors, diagnostics, serial port.
#include <cstdint>

#include "exports/api_cores.h"
#include "exports/guard.h"
#include "link/errors.h"
#include "link/hooks.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "link/system_error.h"

namespace vek::api {

// The code the host reads counts every byte sent so far: one still queued
// is written first, its -3 recorded.
int Get_Last_Error(Context& link) {
    return Guarded(link, [] {
        Flush_Output();
        return Take_Last_Error();
    });
}

int Remot_Set_Debug_On(Context& link) {
    return Guarded(link, [] {
        Set_Debug(true);
        return 1;
    });
}

int Remot_Set_Debug_Off(Context& link) {
    return Guarded(link, [] {
        Set_Debug(false);
        return 1;
    });
}

// Static texts, no state, and the system's text: answered also from inside a handler.

const char* Error_Message(Context&, int code) { return Error_Text(code); }

const char* Version(Context&) { return VEK_VERSION_TEXT; }

// The kept text is the link's state, which any failing call on it
// rewrites: each thread gets a copy of its own, taken under the link's
// lock, which stays whole until this thread asks again (for any link).
const char* System_Error_Message(Context& link) {
    thread_local char text[kSystemErrorMessageSize] = "";
    if (!Guarded_Read(link, [] { Copy_System_Error_Message(text, sizeof text); })) text[0] = '\0';
    return text;
}

void Set_Message_Handler(Context& link, VEK_Message_Handler fn, void* ctx) {
    Guarded_Void(link, [&] { vek::Set_Message_Handler(fn, ctx); });
}

void Set_Trace_Handler(Context& link, VEK_Trace_Handler fn, void* ctx) {
    Guarded_Void(link, [&] { vek::Set_Trace_Handler(fn, ctx); });
}

int Remot_Set_Comm(Context& link, const char* port, int baud, int data_bits, int stop_bits, int parity) {
    if (port == nullptr) return 0;
    return Guarded(link, [&] {
        return vek::Set_Comm(port, static_cast<std::uint32_t>(baud), data_bits, stop_bits, parity);
    });
}

void Remot_Open_Comm(Context& link) {
    Guarded_Void(link, [] { vek::Open_Comm(); });
}

int Remot_Close_Comm(Context& link) { return Guarded(link, [] { return vek::Close_Comm(); }); }

int Wait_Time(Context& link, unsigned int ms) { return Guarded(link, [&] { return vek::Wait_Time(ms); }); }

}  // namespace vek::api
