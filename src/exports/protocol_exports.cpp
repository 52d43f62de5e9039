// Exports of the online handshake.
#include "exports/api_cores.h"
#include "exports/guard.h"
#include "protocol/handshake.h"

namespace vek::api {

int Remot_Online(Context& link) { return Guarded(link, [] { return vek::Go_Online(); }); }

int Remot_Offline(Context& link) { return Guarded(link, [] { return vek::Go_Offline(); }); }

}  // namespace vek::api
