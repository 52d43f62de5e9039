#include "upload/upload_transfer.h"

#include <cstring>

#include "link/hooks.h"
#include "link/link.h"
#include "link/port.h"
#include "protocol/frames.h"
#include "protocol/handshake.h"
#include "upload/upload_control.h"

namespace vek {
namespace {

// Any counted block with its terminator, whatever the length byte says.
constexpr std::size_t kUploadFieldArea = kReplyArea + 2;

// The next field into area; a field that fails its checksum is asked again.
// A recovered field leaves the error code as it was before it.
bool Fetch_Field(std::uint8_t* area) {
    const std::int32_t before = Last_Error();
    if (Get_Field(area, kFieldArea) != 0) return true;
    if (Timed_Out()) return false;  // silence: nothing to ask again
    for (int i = 0; i < kFieldResends; ++i) {
        if (Upload_Resend(area, kFieldArea) != 0) {
            Set_Last_Error(before);
            return true;
        }
        if (Timed_Out()) return false;
    }
    return false;  // -9 of the first try kept
}

// The field's text: its bytes up to the first zero byte.
std::size_t Text_Length(const std::uint8_t* area) {
    const void* zero = std::memchr(area, 0, kFieldArea);
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - area) : kFieldArea;
}

enum class Outcome { Complete, Refused, Stopped };

Outcome Transfer(const char* file, const FileEntry& entry, UploadSink& sink) {
    std::uint8_t area[kUploadFieldArea] = {};

    if (Upload(file) == 0) return Outcome::Refused;
    if (!Fetch_Field(area) || !sink.Leading_Field(area, Text_Length(area))) return Outcome::Stopped;

    const long records = entry.record_count;
    const int fields = entry.field_count;
    for (long r = 1; r <= records; ++r) {
        for (int f = 1; f <= fields; ++f) {
            if (!Fetch_Field(area) || !sink.Field(f, fields, area, Text_Length(area))) return Outcome::Stopped;
        }
        if (!sink.Record_End(r, records)) return Outcome::Stopped;
        Report_Progress(r, records);
    }
    return Outcome::Complete;
}

}  // namespace

int Run_Upload(const char* file, UploadSink& sink) {
    // Refused before the line is touched.
    if (!Is_Data_File(file)) return 0;

    Clear_Timeout();
    if (Go_Online() == 0) return 0;
    sink.Before_Status();

    // Counts from a failed status read would look like an empty terminal.
    if (Load_File_Table() == 0) {
        Go_Offline();
        return 0;
    }
    const FileEntry entry = File_Entry(file[0] - '0');
    if (!sink.Begin(entry)) return 0;

    const Outcome outcome = Transfer(file, entry, sink);
    if (outcome == Outcome::Complete) Upload_Finish();
    sink.End();
    if (outcome == Outcome::Complete) {
        Go_Offline();
        return 1;
    }
    // The code of the step that stopped the upload is what the host asks
    // for; an ESC that cannot be sent on a line that went away (-3) must not
    // replace it.
    const KeepErrorCode keep;
    Go_Offline();
    // The terminal answers an ESC in the middle of an upload; left on the
    // line, that byte would be read as the answer to the next handshake.
    if (outcome != Outcome::Refused) {
        const std::uint32_t wait = Wait_Time_Setting();
        Drain_Input(wait == 0 || wait > kFinishWaitBound ? kFinishWaitBound : wait);
    }
    return 0;
}

}  // namespace vek
