// Exports of the terminal commands: values by request code, control
// commands, memory test, scan data and the amble texts.
#include "commands/amble.h"
#include "commands/data_commands.h"
#include "exports/api_cores.h"
#include "exports/guard.h"

namespace vek::api {

int Get_Data(Context& link, const char* code, char* out) {
    if (code == nullptr || out == nullptr) return 0;
    return Guarded(link, [&] { return vek::Get_Data(code, out); });
}

int Put_Data(Context& link, const char* code, const char* data) {
    if (code == nullptr || data == nullptr) return 0;
    return Guarded(link, [&] { return vek::Put_Data(code, data); });
}

int Set_Flag(Context& link, const char* command) {
    if (command == nullptr) return 0;
    return Guarded(link, [&] { return vek::Set_Flag(command); });
}

int Ram_Test(Context& link) { return Guarded(link, [] { return vek::Ram_Test(); }); }

int Scan_Data(Context& link, char* out) {
    if (out == nullptr) return 0;
    return Guarded(link, [&] { return vek::Scan_Data(out); });
}

int Get_Amble(Context& link, char* first, char* second) {
    if (first == nullptr || second == nullptr) return 0;
    return Guarded(link, [&] { return vek::Get_Amble(first, second); });
}

int Put_Amble(Context& link, const char* first, const char* second) {
    if (first == nullptr || second == nullptr) return 0;
    return Guarded(link, [&] { return vek::Put_Amble(first, second); });
}

}  // namespace vek::api
