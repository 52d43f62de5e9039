#include "exports/guard.h"

namespace vek::guard_detail {

// How calls meet, not library state: outside every context, survives its
// reset.
bool& Inside_Library() {
    thread_local bool inside = false;
    return inside;
}

}  // namespace vek::guard_detail
