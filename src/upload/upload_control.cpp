#include "upload/upload_control.h"

#include "link/errors.h"
#include "link/link_state.h"
#include "link/serial_port.h"
#include "protocol/control_chars.h"
#include "protocol/frames.h"

namespace vek {
namespace {

int g_first_field = 0;
int g_pause = 0;

bool Silent() { return Link().timeout_flag != 0; }

// Two command letters, the designator and a terminating zero.
int Send_File_Command(char a, char b, const char* file) {
    char text[4] = {a, b, file != nullptr ? file[0] : '\0', '\0'};
    return Send_Command(text);
}

std::size_t Capped(std::size_t cap) { return cap < kFieldArea ? cap : kFieldArea; }

}  // namespace

int Upload(const char* file) {
    if (Send_File_Command('C', 'U', file) == 0) return 0;
    g_first_field = 1;
    return 1;
}

int Get_Field(std::uint8_t* field, std::size_t cap) {
    if (g_first_field != 0) {
        Send_Byte(ctl::ENQ);
    } else {
        Send_Byte(ctl::ACK);
    }
    // Cleared before the read: a failed first field still leaves ACK next.
    g_first_field = 0;
    const int ok = Read_Counted_Block(field, Capped(cap));
    if (g_pause != 0) Send_Byte(ctl::ENQ);
    if (ok != 0) return 1;
    // The block arrived but did not add up. No message: the caller may ask again.
    if (!Silent()) Report_Error(ERR_CHECKSUM, nullptr);
    return 0;
}

int Upload_Resend(std::uint8_t* field, std::size_t cap) {
    Send_Byte(ctl::NAK);
    Send_Byte(ctl::ENQ);
    return Read_Counted_Block(field, Capped(cap));
}

int Upload_Pause() {
    Send_Byte(ctl::ENQ);
    g_pause = 1;
    return 1;
}

int Upload_Continue() {
    g_pause = 0;
    return 1;
}

int Upload_Terminate() {
    Send_Byte(ctl::ESC);
    Read_Byte();  // any byte: the terminal has broken off
    g_pause = 0;
    return Silent() ? 0 : 1;
}

int Upload_Finish() {
    Send_Byte(ctl::ACK);
    // A wait time of 0, or a port never brought online, has no limit: the
    // silence that ends a complete upload must not be awaited for ever.
    Read_Byte_Bounded(kFinishWaitBound);
    return Silent() ? 1 : 0;
}

int Upload_Deletedata(const char* file) { return Send_File_Command('C', 'E', file) != 0 ? 1 : 0; }

int First_Field_Flag() { return g_first_field; }
int Pause_Flag() { return g_pause; }

void Reset_Upload_Control() {
    g_first_field = 0;
    g_pause = 0;
}

}  // namespace vek
