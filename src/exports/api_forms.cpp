// Both forms of every export, from the one table: the classic function on
// the default context and the handle form on the link's own. A handle is
// its context; the type is only opaque to the host.
#include <new>

#include "context/context.h"
#include "exports/api_cores.h"
#include "exports/guard.h"
#include "vek/vek.h"

namespace {

vek::Context& Of(VEK_Link* link) { return *reinterpret_cast<vek::Context*>(link); }

}  // namespace

extern "C" {

#define VEK_FN(R, name, refused, params, args)                                 \
    VEK_API R VEK_CALL VEK_##name params {                                     \
        return vek::api::name(vek::Default_Context() VEK_TAIL args);           \
    }                                                                          \
    VEK_API R VEK_CALL VEK_Link_##name(VEK_Link* link VEK_TAIL params) {       \
        if (link == nullptr) return refused;                                   \
        return vek::api::name(Of(link) VEK_TAIL args);                         \
    }
#include "exports/api_table.h"
#undef VEK_FN

VEK_API VEK_Link* VEK_CALL VEK_Link_Create(void) {
    return reinterpret_cast<VEK_Link*>(new (std::nothrow) vek::Context());
}

VEK_API VEK_Link* VEK_CALL VEK_Link_Default(void) {
    return reinterpret_cast<VEK_Link*>(&vek::Default_Context());
}

VEK_API void VEK_CALL VEK_Link_Destroy(VEK_Link* link) {
    if (link == nullptr) return;
    vek::Context& context = Of(link);
    // The classic API's link lives as long as the process.
    if (&context == &vek::Default_Context()) return;
    // From inside a handler the thread may be in a call on this very link.
    if (vek::guard_detail::Inside_Library()) return;
    try {
        // Waits for a call another thread has running on it; the parts'
        // destructors close the port, putting its settings back.
        std::lock_guard<std::mutex> lock(context.Call_Lock());
        context.Clear();
    } catch (...) {
        // The lock failed: the link stays as it was rather than freed under a call.
        return;
    }
    delete &context;
}

}  // extern "C"
