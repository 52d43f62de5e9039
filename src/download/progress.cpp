// Progress of the one-call transfers, counted in blocks sent from the file.
#include <algorithm>

#include "context/context.h"
#include "download/download.h"
#include "download/task_file.h"
#include "link/hooks.h"
#include "protocol/frames.h"

namespace vek {

ProgressScope::ProgressScope(long total) {
    TaskFileState& t = Task_File();
    t.blocks_done = 0;
    // Never 0 while a transfer runs: 0 means "none runs".
    t.blocks_total = std::max(total, 1L);
}

ProgressScope::~ProgressScope() {
    TaskFileState& t = Task_File();
    t.blocks_done = 0;
    t.blocks_total = 0;
}

void Count_Task_Block() {
    TaskFileState& t = Task_File();
    if (t.blocks_total == 0) return;
    ++t.blocks_done;
    // A file that grew since it was counted never shows more than all done.
    Report_Progress(t.blocks_done, std::max(t.blocks_total, t.blocks_done));
}

bool Stop_Requested() {
    return Task_File().one_call && Current_Context().Stop_Request().load(std::memory_order_relaxed);
}

OneCallScope::OneCallScope() {
    Current_Context().Stop_Request().store(false, std::memory_order_relaxed);
    Task_File().one_call = true;
}

OneCallScope::~OneCallScope() {
    Task_File().one_call = false;
    Current_Context().Stop_Request().store(false, std::memory_order_relaxed);
}

bool Send_Task_Block(const std::uint8_t* bytes, std::size_t n) {
    if (Stop_Requested()) return false;  // a block boundary: the transfer ends here
    if (Send_Block_Retry(bytes, n) == 0) return false;
    Count_Task_Block();
    return true;
}

}  // namespace vek
