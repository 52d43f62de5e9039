// The host's progress handler for the one-call transfers.
#pragma once
#include "vek/vek.h"

namespace vek {

// nullptr: no handler.
void Set_Progress_Handler(VEK_Progress_Handler fn, void* ctx);

// Calls the handler, if any, with (done, total). An exception thrown by the
// handler is dropped here, so a transfer is never left half done.
void Report_Progress(long done, long total);

}  // namespace vek
