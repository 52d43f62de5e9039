// Exports of the terminal commands: values by request code, control
// commands, memory test, scan data and the amble texts.
#include "commands/amble.h"
#include "commands/data_commands.h"
#include "exports/guard.h"
#include "vek/vek.h"

using namespace vek;

extern "C" {

// The null test stands outside Guarded, so such a call takes no lock and flushes nothing. Its 0
// looks the same as the refusal of a call made from inside a handler.
VEK_API int VEK_CALL VEK_Get_Data(const char* code, char* out) {
    if (code == nullptr || out == nullptr) return 0;
    // Capturing by reference is enough because Guarded runs the body before it returns.
    return Guarded([&] { return Get_Data(code, out); });
}

VEK_API int VEK_CALL VEK_Put_Data(const char* code, const char* data) {
    if (code == nullptr || data == nullptr) return 0;
    return Guarded([&] { return Put_Data(code, data); });
}

VEK_API int VEK_CALL VEK_Set_Flag(const char* command) {
    if (command == nullptr) return 0;
    return Guarded([&] { return Set_Flag(command); });
}

// Apart from the core's own result, 0 also comes back when the core throws.
VEK_API int VEK_CALL VEK_Ram_Test(void) { return Guarded([] { return Ram_Test(); }); }

VEK_API int VEK_CALL VEK_Scan_Data(char* out) {
    if (out == nullptr) return 0;
    return Guarded([&] { return Scan_Data(out); });
}

VEK_API int VEK_CALL VEK_Get_Amble(char* first, char* second) {
    // One missing buffer refuses the whole call before the core runs, so the other buffer stays
    // untouched.
    if (first == nullptr || second == nullptr) return 0;
    return Guarded([&] { return Get_Amble(first, second); });
}

VEK_API int VEK_CALL VEK_Put_Amble(const char* first, const char* second) {
    if (first == nullptr || second == nullptr) return 0;
    return Guarded([&] { return Put_Amble(first, second); });
}

}  // extern "C"
