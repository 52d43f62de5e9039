#include "upload/upload_control.h"

#include "context/context.h"
#include "link/errors.h"
#include "link/link.h"
#include "link/port.h"
#include "control_chars.h"
#include "protocol/frames.h"

namespace vek {

// A part of each link's context (listed in context/parts.h).
struct UploadFlags {
    bool first_field = false;
    bool pause = false;
};

namespace {

UploadFlags& Flags() { return Part<UploadFlags>(); }

// Two command letters, the designator and a terminating zero.
int Send_File_Command(char a, char b, const char* file) {
    if (!Is_Data_File(file)) return 0;
    const char text[4] = {a, b, file[0], '\0'};
    return Send_Command(text);
}

std::size_t Capped(std::size_t cap) { return cap < kFieldArea ? cap : kFieldArea; }

}  // namespace

bool Is_Data_File(const char* file) { return file != nullptr && file[0] >= '0' && file[0] <= '8'; }

int Upload(const char* file) {
    if (Send_File_Command('C', 'U', file) == 0) return 0;
    Flags().first_field = true;
    return 1;
}

int Get_Field(std::uint8_t* field, std::size_t cap) {
    Send_Byte(Flags().first_field ? ctl::ENQ : ctl::ACK);
    // Cleared before the read: a failed first field still leaves ACK next.
    Flags().first_field = false;
    const int ok = Read_Counted_Block(field, Capped(cap));
    if (Flags().pause) Send_Byte(ctl::ENQ);
    if (ok != 0) return 1;
    // The block arrived but did not add up. No message: the caller may ask again.
    if (!Timed_Out()) Report_Error(ERR_CHECKSUM, nullptr);
    return 0;
}

int Upload_Resend(std::uint8_t* field, std::size_t cap) {
    Send_Byte(ctl::NAK);
    Send_Byte(ctl::ENQ);
    return Read_Counted_Block(field, Capped(cap));
}

int Upload_Pause() {
    Send_Byte(ctl::ENQ);
    Flags().pause = true;
    return 1;
}

int Upload_Continue() {
    Flags().pause = false;
    return 1;
}

int Upload_Terminate() {
    Send_Byte(ctl::ESC);
    Read_Byte();  // any byte: the terminal has broken off
    Flags().pause = false;
    return Timed_Out() ? 0 : 1;
}

int Upload_Finish() {
    Send_Byte(ctl::ACK);
    // Silence after an ACK that never left says nothing about the terminal.
    if (!Flush_Output()) return 0;
    // A wait time of 0, or a port never brought online, has no limit: the
    // silence that ends a complete upload must not be awaited for ever.
    Read_Byte_Bounded(kFinishWaitBound);
    return Timed_Out() ? 1 : 0;
}

int Upload_Deletedata(const char* file) { return Send_File_Command('C', 'E', file) != 0 ? 1 : 0; }

int First_Field_Flag() { return Flags().first_field ? 1 : 0; }
int Pause_Flag() { return Flags().pause ? 1 : 0; }

}  // namespace vek
