// Every exported function runs its core through Guarded: no exception leaves
// the library, and queued frame bytes are written before the call returns.
#pragma once
#include "link/serial_port.h"

namespace vek {

template <class F>
int Guarded(F&& body) noexcept {
    int result = 0;
    try {
        result = body();
    } catch (...) {
        result = 0;
    }
    try {
        Flush_Output();
    } catch (...) {
    }
    return result;
}

}  // namespace vek
