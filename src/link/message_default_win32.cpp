#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "link/message_default.h"

namespace vek {

// An empty title rather than a null one, which would show as "Error".
void VEK_CALL Default_Message_Handler(void*, const char* message) {
    ::MessageBoxA(nullptr, message, "", MB_OK);
}

}  // namespace vek
#endif
