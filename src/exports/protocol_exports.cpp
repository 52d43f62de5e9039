// Exports of the online handshake.
#include "exports/guard.h"
#include "protocol/handshake.h"
#include "vek/vek.h"

extern "C" {

VEK_API int VEK_CALL VEK_Remot_Online(void) { return vek::Guarded([] { return vek::Remot_Online(); }); }

VEK_API int VEK_CALL VEK_Remot_Offline(void) { return vek::Guarded([] { return vek::Remot_Offline(); }); }

}  // extern "C"
