// Exports of the upload: field-by-field control, the one-call upload to a
// file or into a record handler, and the progress handler of the one-call transfers.
#include <cstdint>

#include "exports/api_cores.h"
#include "exports/guard.h"
#include "link/hooks.h"
#include "upload/upload_control.h"
#include "upload/upload_file.h"
#include "upload/upload_records.h"

namespace vek::api {

namespace {
// The C interface uses char while the core works on bytes; the cast changes the view only, and
// both name the same memory.
std::uint8_t* Area(char* field) { return reinterpret_cast<std::uint8_t*>(field); }
}  // namespace

int Upload(Context& link, const char* file) {
    if (file == nullptr) return 0;
    return Guarded(link, [&] { return vek::Upload(file); });
}

int Get_Field(Context& link, char* field) {
    if (field == nullptr) return 0;
    return Guarded(link, [&] { return vek::Get_Field(Area(field), kFieldArea); });
}

int Upload_Pause(Context& link) { return Guarded(link, [] { return vek::Upload_Pause(); }); }

int Upload_Continue(Context& link) { return Guarded(link, [] { return vek::Upload_Continue(); }); }

int Upload_Terminate(Context& link) { return Guarded(link, [] { return vek::Upload_Terminate(); }); }

int Upload_Finish(Context& link) { return Guarded(link, [] { return vek::Upload_Finish(); }); }

int Upload_Resend(Context& link, char* field) {
    if (field == nullptr) return 0;
    return Guarded(link, [&] { return vek::Upload_Resend(Area(field), kFieldArea); });
}

int Upload_Deletedata(Context& link, const char* file) {
    if (file == nullptr) return 0;
    return Guarded(link, [&] { return vek::Upload_Deletedata(file); });
}

int Upload_File(Context& link, const char* file, const char* output_path) {
    if (file == nullptr || output_path == nullptr) return 0;
    return Guarded(link, [&] { return vek::Upload_File(file, output_path); });
}

int Upload_Records(Context& link, const char* file, VEK_Record_Handler handler, void* ctx) {
    if (file == nullptr || handler == nullptr) return 0;
    return Guarded(link, [&] { return vek::Upload_Records(file, handler, ctx); });
}

void Set_Progress_Handler(Context& link, VEK_Progress_Handler fn, void* ctx) {
    Guarded_Void(link, [&] { vek::Set_Progress_Handler(fn, ctx); });
}

}  // namespace vek::api
