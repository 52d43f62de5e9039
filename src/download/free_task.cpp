// The free task: one form of up to 16 field lines from a plain file, sent as
// form 0 behind a header the library builds.
#include <cstring>

#include "download/download.h"
#include "download/task_file.h"
#include "link/errors.h"
#include "link/link.h"
#include "link/port.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "terminal/decimal.h"

namespace vek {
namespace {

constexpr std::uint8_t kCountAt = 9;
constexpr std::size_t kKindAt = 12;

// Name part: the characters before the first '.'; without a '.', the whole
// name and zero bytes up to the kind's position.
void Put_Name_Part(ScratchArea& scratch, const char* name) {
    std::size_t n = 0;
    while (n < kTaskNameField && name[n] != '\0' && name[n] != '.') ++n;
    std::memcpy(scratch, name, n);
    if (n == kTaskNameField || name[n] != '.') {
        for (std::size_t i = n; i <= kKindAt; ++i) scratch[i] = 0;
    }
}

// The count pass: how many lines the list has, and its time line kind.
int Count_Lines(TaskFileState& t) {
    int count = 0;
    for (;;) {
        if (!Read_Plain_Line(t.reader, t.line, sizeof t.line, kFormLineLimit) || Is_Blank(t.line[0])) break;
        const int kind = Time_Line_Kind(t.line);
        ++count;
        if (kind != 0) {
            t.scratch[kKindAt] = static_cast<std::uint8_t>('0' + kind);
            break;
        }
        if (count == kMaxFreeTaskLines) break;
    }
    return count;
}

bool Send_Lines(TaskFileState& t, int count) {
    if (!Send_Task_Block(t.scratch, kFreeTaskHeaderBlock)) return false;
    for (int i = 0; i < count; ++i) {
        if (!Read_Task_Line(t.reader, t.line, sizeof t.line, kFormLineLimit)) return false;
        Trim_Columns(t.line, Columns::FormField);
        if (!Send_Task_Block(t.line, kFormLineBlock)) return false;
    }
    return true;
}

}  // namespace

int Download_Freetask(const char* path) {
    TaskFileState& t = Task_File();
    // The host's step-by-step download holds the one task stream: refuse
    // rather than take it away.
    if (Task_Stream_Open(t.reader)) {
        Set_Last_Error(ERR_TASK_FILE);
        return 0;
    }
    const OneCallScope one_call;
    Clear_Timeout();
    if (Go_Online() == 0) return 0;
    if (!Task_Name_Fits(path) || !Open_Task_Stream(t.reader, path)) {
        Close_Task_Stream(t.reader);
        Report_Error(ERR_TASK_FILE, "Open file Error");
        return 0;  // the terminal stays online
    }
    Save_Position(t.reader);
    std::memset(t.name, 0, sizeof t.name);
    const char* name = Task_Name_Of(path);
    std::memcpy(t.name, name, std::strlen(name));

    std::memset(t.scratch, ' ', sizeof t.scratch);
    Put_Name_Part(t.scratch, t.name);
    t.scratch[kKindAt] = '0';
    const int count = Count_Lines(t);
    Put_Decimal(t.scratch, count, 10, '0', kCountAt);
    Back_To_Saved(t.reader);

    int result = 0;
    if (Stop_Requested()) {
        // Asked before data file 0 is cleared: nothing of it is sent.
        Close_Task_Stream(t.reader);
        return Offline_After(result);
    }
    Send_Command("CK0");
    // Asked while data file 0 was cleared: the form is not announced.
    if (Stop_Requested()) {
        Close_Task_Stream(t.reader);
        return Offline_After(result);
    }
    Send_Command("CF0");
    {
        const ProgressScope progress(1 + count);
        if (Send_Lines(t, count)) {
            Read_Byte();  // closing byte; a time-out leaves the result 1
            result = 1;
        }
    }
    Close_Task_Stream(t.reader);
    return Offline_After(result);
}

}  // namespace vek
