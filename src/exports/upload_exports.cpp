// Exports of the upload: field-by-field control, the one-call upload to a
// file or into a record handler, and the progress handler of the one-call transfers.
#include "exports/guard.h"
#include "link/hooks.h"
#include "upload/upload_control.h"
#include "upload/upload_file.h"
#include "upload/upload_records.h"
#include "vek/vek.h"

using namespace vek;

namespace {
// The C interface uses char while the core works on bytes; the cast changes the view only, and
// both name the same memory.
std::uint8_t* Area(char* field) { return reinterpret_cast<std::uint8_t*>(field); }
}  // namespace

extern "C" {

VEK_API int VEK_CALL VEK_Upload(const char* file) {
    if (file == nullptr) return 0;
    return Guarded([&] { return Upload(file); });
}

VEK_API int VEK_CALL VEK_Get_Field(char* field) {
    if (field == nullptr) return 0;
    // kFieldArea is passed as the buffer's size without any means to check it, so the host must
    // supply at least that many bytes.
    return Guarded([&] { return Get_Field(Area(field), kFieldArea); });
}

// Waits for the lock like the other calls: from a second thread it cannot break into a running
// VEK_Upload_File but is served after it.
VEK_API int VEK_CALL VEK_Upload_Pause(void) { return Guarded([] { return Upload_Pause(); }); }

VEK_API int VEK_CALL VEK_Upload_Continue(void) { return Guarded([] { return Upload_Continue(); }); }

VEK_API int VEK_CALL VEK_Upload_Terminate(void) { return Guarded([] { return Upload_Terminate(); }); }

VEK_API int VEK_CALL VEK_Upload_Finish(void) { return Guarded([] { return Upload_Finish(); }); }

VEK_API int VEK_CALL VEK_Upload_Resend(char* field) {
    if (field == nullptr) return 0;
    // Same buffer size rule as VEK_Get_Field.
    return Guarded([&] { return Upload_Resend(Area(field), kFieldArea); });
}

VEK_API int VEK_CALL VEK_Upload_Deletedata(const char* file) {
    if (file == nullptr) return 0;
    return Guarded([&] { return Upload_Deletedata(file); });
}

VEK_API int VEK_CALL VEK_Upload_File(const char* file, const char* output_path) {
    if (file == nullptr || output_path == nullptr) return 0;
    return Guarded([&] { return Upload_File(file, output_path); });
}

VEK_API int VEK_CALL VEK_Upload_Records(const char* file, VEK_Record_Handler handler, void* ctx) {
    // A null ctx is accepted, since it is not tested here. While the core runs, library calls the
    // handler makes on this thread are refused.
    if (file == nullptr || handler == nullptr) return 0;
    return Guarded([&] { return Upload_Records(file, handler, ctx); });
}

VEK_API void VEK_CALL VEK_Set_Progress_Handler(VEK_Progress_Handler fn, void* ctx) {
    // Registration takes the lock, so another thread cannot swap the handler in the middle of a
    // running transfer.
    Guarded_Void([&] { Set_Progress_Handler(fn, ctx); });
}

}  // extern "C"
