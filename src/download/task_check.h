// Checks a task file (or free task file) without a terminal: walks it with
// exactly the reading rules and counts of the download and reports every
// place where the download would fail, cut a line, or leave lines unread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vek {

struct TaskProblem {
    long line;            // physical line (1-based) where it shows; 0 for the file as a whole
    std::string section;  // "file", "first line", "barcode settings", "amble", "form 3", "variable",
                          // "constant", "procedure 2", "table 1", "end", "free task"
    std::string what;
};

// Every problem, in file order; empty for a file the download takes whole.
std::vector<TaskProblem> Check_Task_File(const char* path, bool free_task);

// The number of blocks a download of path sends from the file (see
// vek.h, VEK_Set_Progress_Handler): the task announcement, the settings
// block, the amble block, and each section header and body line; for a free
// task the header and each form field line. Counts only what the file
// holds; 0 when it cannot be opened.
std::int64_t Count_Task_Blocks(const char* path, bool free_task);

}  // namespace vek
