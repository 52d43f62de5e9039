// Whatever a terminal sends, the library must not read or write outside any
// area, loop, or crash. The input is the terminal's side of a session that
// runs through every exchange that reads answers; areas are heap blocks of
// their documented sizes, so the sanitizer sees a write one byte beyond.
#include <unistd.h>
#include "context/context.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device/memory/memory_device.h"
#include "link/link.h"
#include "vek/vek.h"

namespace {

std::string Output_Path() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("vek_fuzz_out_" + std::to_string(::getpid()))).string();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vek::Reset_Library();
    vek::mem::Device().Reset();
    vek::mem::Install();
    // The first byte picks the line's data bits, so both checksums are tried.
    const int bits = size > 0 && (data[0] & 1) ? 7 : 8;
    for (std::size_t i = 0; i < size; ++i) {
        // 0xFE followed by 0xFE is a silence: the answer that never came.
        if (data[i] == 0xFE && i + 1 < size && data[i + 1] == 0xFE) {
            vek::mem::Device().Push_Silence();
            ++i;
        } else if (data[i] == 0xFD && i + 1 < size) {
            vek::mem::Device().Push_Parity_Error(data[++i]);
        } else {
            vek::mem::Device().Push(data[i]);
        }
    }
    VEK_Remot_Set_Comm("mem:fuzz", 9600, bits, 0, 0);
    VEK_Remot_Open_Comm();
    VEK_Remot_Online();
    vek::Set_Online(true);  // go on whatever the handshake gave

    std::vector<char> text(256), settings(17), first(10), second(11), field(256);
    VEK_Get_Data("RX", text.data());
    VEK_Get_Data("RD", text.data());
    VEK_Get_Data("RC", settings.data());
    VEK_Put_Data("TC", settings.data());
    VEK_Get_Amble(first.data(), second.data());
    VEK_Put_Amble("FIRST", "SECOND");
    VEK_Put_Data("TD", "01-01-00");
    VEK_Set_Flag("CA");
    VEK_Ram_Test();
    VEK_Scan_Data(text.data());
    VEK_Upload("0");
    for (int i = 0; i < 8; ++i) VEK_Get_Field(field.data());
    VEK_Upload_Resend(field.data());
    VEK_Upload_Pause();
    VEK_Get_Field(field.data());
    VEK_Upload_Continue();
    VEK_Upload_Terminate();
    VEK_Upload_Finish();
    VEK_Upload_File("1", Output_Path().c_str());
    std::remove(Output_Path().c_str());  // nothing left behind in the temporary folder
    VEK_Remot_Offline();
    VEK_Remot_Close_Comm();
    VEK_Get_Last_Error();
    return 0;
}
