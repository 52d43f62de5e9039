// Where failure messages go until the host installs a handler of its own.
#pragma once
#include "vek/vek.h"

namespace vek {

// A message box on Windows (a DLL host there often has no console), one
// line on stderr elsewhere.
void VEK_CALL Default_Message_Handler(void* ctx, const char* message);

}  // namespace vek
