// The steps of a download and the one-call download that runs them.
#include <climits>
#include <cstring>

#include "download/download.h"
#include "download/task_check.h"
#include "download/task_file.h"
#include "link/errors.h"
#include "link/link.h"
#include "link/port.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "terminal/barcode_settings.h"
#include "terminal/file_table.h"

namespace vek {
namespace {

bool Is_Task_Marker_Line(const std::uint8_t* line, const LineRead& r) {
    const std::size_t n = std::strlen(kTaskMarker);
    return r.length == n + 1 && std::memcmp(line, kTaskMarker, n) == 0 && line[n] == '\n';
}

struct Step {
    int (*transfer)();
    const char* message;
};

constexpr Step kSteps[] = {
    {Download_Barcode, "Download Barcode Error"},     {Download_Dataform, "Download Dataform Error"},
    {Download_Variable, "Download Variable Error"},   {Download_Constant, "Download Constant Error"},
    {Download_Procedure, "Download Procedure Error"}, {Download_Table, "Download Table Error"},
};

long Progress_Total(const char* path) {
    const std::int64_t blocks = Count_Task_Blocks(path, false);
    return blocks > LONG_MAX ? LONG_MAX : static_cast<long>(blocks);
}

int End_Download(int result) {
    Download_Finish();
    return Offline_After(result);
}

}  // namespace

int Offline_After(int result) {
    if (result != 0) {
        Go_Offline();
    } else {
        const KeepErrorCode keep;
        Go_Offline();
    }
    return result;
}

int Download_Openfile(const char* path) {
    TaskFileState& t = Task_File();
    Close_Task_Stream(t.reader);  // a stream left open by the host is not leaked
    // The name part must fit the name field; a path with folders is opened whole.
    if (!Task_Name_Fits(path) || !Open_Task_Stream(t.reader, path)) {
        Report_Error(ERR_TASK_FILE, "Open file Error");
        return 0;
    }
    const LineRead first = Read_Plain_Line(t.reader, t.line, sizeof t.line, kFirstLineLimit);
    if (first) {
        std::memset(t.name, 0, sizeof t.name);
        const char* name = Task_Name_Of(path);
        std::memcpy(t.name, name, std::strlen(name));
    }
    if (Is_Task_Marker_Line(t.line, first)) return 1;
    Close_Task_Stream(t.reader);
    Set_Last_Error(ERR_TASK_FILE);
    return 0;
}

int Download_Checkdata() {
    Set_Last_Error(0);
    std::uint8_t settings[kSettingsSize];
    Read_Barcode_Settings(settings);  // learns the terminal's settings form
    // A refused status read records no code, yet its counts mean nothing:
    // it must not pass as an empty terminal.
    const int loaded = Load_File_Table();
    // The reply's ACK is part of the answer: a status the terminal was never
    // told it delivered is none to go on.
    Flush_Output();
    if (Last_Error() != 0 || loaded == 0) return 0;
    for (int i = 0; i < kDataFiles; ++i) {
        if (File_Entry(i).record_count != 0) return 2;
    }
    return 1;
}

int Download_Deletedata() {
    char command[] = "CK0";
    bool all = true;
    for (int i = 0; i < kDataFiles; ++i) {
        command[2] = static_cast<char>('0' + i);
        if (Send_Command(command) == 0) all = false;  // the rest are still sent
    }
    return all ? 1 : 0;
}

int Download_Finish() {
    Close_Task_Stream(Task_File().reader);
    return 1;
}

int Download_File(const char* path) {
    const OneCallScope one_call;
    Clear_Timeout();
    if (Go_Online() == 0) return 0;
    if (Download_Openfile(path) == 0) return 0;  // the terminal stays online

    // Old records must not stay beside a new task: a check or a clearing
    // that fails stops the download before anything of the task is sent.
    if (Download_Checkdata() == 0) return End_Download(0);
    // A stop asked for before the records are cleared leaves them.
    if (Stop_Requested() || Download_Deletedata() == 0 || Timed_Out()) return End_Download(0);

    // Counted on a stream of its own: the task stream never moves for it.
    const ProgressScope progress(Progress_Total(path));
    for (const Step& step : kSteps) {
        if (step.transfer() == 0) {
            if (!Stop_Requested()) Show_Debug_Message(step.message);
            return End_Download(0);
        }
    }
    return End_Download(1);
}

}  // namespace vek
