// Exports of the task download: the section transfers, the steps of a
// download the host drives, the one-call download, the free task and the
// check of a task file before one.
#include <climits>
#include <vector>

#include "download/download.h"
#include "download/task_check.h"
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

int Check_Task(Context& link, const char* path, int free_task, VEK_Task_Problem_Handler handler, void* ctx) {
    if (path == nullptr) return -1;
    return Guarded_Or<int>(link, -1, [&] {
        const std::vector<TaskProblem> problems = Check_Task_File(path, free_task != 0);
        if (handler != nullptr) {
            for (const TaskProblem& p : problems) handler(ctx, p.line, p.section.c_str(), p.what.c_str());
        }
        return problems.size() > INT_MAX ? INT_MAX : static_cast<int>(problems.size());
    });
}

}  // namespace vek::api
