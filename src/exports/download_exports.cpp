// Exports of the task download: the section transfers, the steps of a
// download the host drives, the one-call download and the free task.
#include "download/download.h"
#include "exports/api_cores.h"
#include "exports/guard.h"

namespace vek::api {

int Download_Barcode(Context& link) { return Guarded(link, [] { return vek::Download_Barcode(); }); }

int Download_Dataform(Context& link) { return Guarded(link, [] { return vek::Download_Dataform(); }); }

int Download_Variable(Context& link) { return Guarded(link, [] { return vek::Download_Variable(); }); }

int Download_Constant(Context& link) { return Guarded(link, [] { return vek::Download_Constant(); }); }

int Download_Procdure(Context& link) { return Guarded(link, [] { return vek::Download_Procedure(); }); }

int Download_Table(Context& link) { return Guarded(link, [] { return vek::Download_Table(); }); }

int Download_File(Context& link, const char* path) {
    if (path == nullptr) return 0;
    return Guarded(link, [&] { return vek::Download_File(path); });
}

int Download_Openfile(Context& link, const char* path) {
    if (path == nullptr) return 0;
    return Guarded(link, [&] { return vek::Download_Openfile(path); });
}

int Download_Checkdata(Context& link) { return Guarded(link, [] { return vek::Download_Checkdata(); }); }

int Download_Deletedata(Context& link) { return Guarded(link, [] { return vek::Download_Deletedata(); }); }

int Download_Finish(Context& link) { return Guarded(link, [] { return vek::Download_Finish(); }); }

int Download_Freetask(Context& link, const char* path) {
    if (path == nullptr) return 0;
    return Guarded(link, [&] { return vek::Download_Freetask(path); });
}

// Not guarded: it is meant for the moment a call runs on the link (from its
// progress handler, another thread or a signal handler), and only sets the
// link's lock-free flag.
void Download_Stop(Context& link) { link.Stop_Request().store(true, std::memory_order_relaxed); }

}  // namespace vek::api
