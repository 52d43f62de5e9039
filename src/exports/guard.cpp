#include "exports/guard.h"

namespace vek::guard_detail {

// The lock and the per-thread flag are how calls meet, not library state:
// they are outside the library context and survive its reset.
std::mutex& Library_Lock() {
    static std::mutex lock;
    return lock;
}

bool& Inside_Library() {
    thread_local bool inside = false;
    return inside;
}

}  // namespace vek::guard_detail
