#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "device/message_box.h"

namespace vek::dev {

// An empty title rather than a null one, which would show as "Error".
void Show_Message_Box(const char* text) { ::MessageBoxA(nullptr, text, "", MB_OK); }

}  // namespace vek::dev
