// Exports of the task download: the section transfers, the steps of a
// download the host drives, the one-call download and the free task.
#include "download/download.h"
#include "exports/guard.h"
#include "vek/vek.h"

using namespace vek;

extern "C" {

// The section transfers and steps are separate guarded calls. The lock is free between them, so a
// host with several threads must keep a whole sequence to itself.
VEK_API int VEK_CALL VEK_Download_Barcode(void) { return Guarded([] { return Download_Barcode(); }); }

VEK_API int VEK_CALL VEK_Download_Dataform(void) { return Guarded([] { return Download_Dataform(); }); }

VEK_API int VEK_CALL VEK_Download_Variable(void) { return Guarded([] { return Download_Variable(); }); }

VEK_API int VEK_CALL VEK_Download_Constant(void) { return Guarded([] { return Download_Constant(); }); }

// The spelling "Procdure" is part of the exported C name; changing it would break hosts that link
// to it.
VEK_API int VEK_CALL VEK_Download_Procdure(void) { return Guarded([] { return Download_Procdure(); }); }

VEK_API int VEK_CALL VEK_Download_Table(void) { return Guarded([] { return Download_Table(); }); }

VEK_API int VEK_CALL VEK_Download_File(const char* path) {
    if (path == nullptr) return 0;
    // The pointer is handed on as it is, so path must stay valid and unchanged until the call
    // returns.
    return Guarded([&] { return Download_File(path); });
}

VEK_API int VEK_CALL VEK_Download_Openfile(const char* path) {
    if (path == nullptr) return 0;
    return Guarded([&] { return Download_Openfile(path); });
}

VEK_API int VEK_CALL VEK_Download_Checkdata(void) { return Guarded([] { return Download_Checkdata(); }); }

// No argument to test, so the call goes straight to Guarded; a 0 may be the core's own result or a
// refusal.
VEK_API int VEK_CALL VEK_Download_Deletedata(void) { return Guarded([] { return Download_Deletedata(); }); }

VEK_API int VEK_CALL VEK_Download_Finish(void) { return Guarded([] { return Download_Finish(); }); }

VEK_API int VEK_CALL VEK_Download_Freetask(const char* path) {
    // Tested before the lock, so a null path leaves a download in progress undisturbed.
    if (path == nullptr) return 0;
    return Guarded([&] { return Download_Freetask(path); });
}

}  // extern "C"
