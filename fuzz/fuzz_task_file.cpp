// Whatever a task file holds, the reader, the checker and the download must
// not read or write outside any buffer, loop beyond the file, or crash. The
// input is the file; the terminal accepts everything.
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/context.h"
#include "device/memory/memory_device.h"
#include "download/task_check.h"
#include "download/task_file.h"
#include "link/link.h"
#include "vek/vek.h"

namespace {

std::string& Folder() {
    static std::string folder;
    return folder;
}

// Nothing stays in the temporary folder after the run.
void Remove_Folder() {
    std::error_code ec;
    if (!Folder().empty()) std::filesystem::remove_all(Folder(), ec);
}

// A folder of its own, so the task name (the last component) fits.
const std::string& Task_Path() {
    static const std::string path = [] {
        Folder() = (std::filesystem::temp_directory_path() / ("vek_fuzz_task_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(Folder());
        std::atexit(Remove_Folder);
        return Folder() + "/TASK.TXT";
    }();
    return path;
}

void Accept_Everything(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) vek::mem::Device().Push(0x06);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vek::Reset_Library();
    const std::string& path = Task_Path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    // The reader and the checker alone.
    for (const bool free_task : {false, true}) {
        const auto problems = vek::Check_Task_File(path.c_str(), free_task);
        for (const auto& p : problems) {
            if (p.line < 0 || p.what.empty()) __builtin_trap();
        }
        vek::Count_Task_Blocks(path.c_str(), free_task);
    }

    // The download over a terminal that answers every byte it is asked for
    // with ACK (enough for two answers per line, then silence).
    vek::Reset_Library();
    vek::mem::Device().Reset();
    vek::mem::Install();
    VEK_Remot_Set_Comm("mem:fuzz", 9600, 8, 0, 0);
    VEK_Remot_Open_Comm();
    Accept_Everything(4 * size + 64);
    vek::Set_Online(true);
    if (VEK_Download_Openfile(path.c_str()) == 1) {
        VEK_Download_Barcode();
        VEK_Download_Dataform();
        VEK_Download_Variable();
        VEK_Download_Constant();
        VEK_Download_Procdure();
        VEK_Download_Table();
    }
    VEK_Download_Finish();

    vek::mem::Device().Reset();
    vek::mem::Install();
    VEK_Remot_Open_Comm();
    vek::mem::Device().Push({0x06, 0x07, 0x06});
    Accept_Everything(4 * size + 64);
    VEK_Download_Freetask(path.c_str());
    VEK_Remot_Close_Comm();
    return 0;
}
