// The one reset every test fixture uses: the whole library context back to
// its load-time state (handlers, link, transfers, registry) and the
// in-memory device empty and registered again under "mem:".
#pragma once
#include "context/context.h"
#include "device/memory/memory_device.h"

namespace vek::test {

inline void Reset_Test_Library() {
    Reset_Library();
    mem::Device().Reset();
    mem::Install();
}

}  // namespace vek::test
