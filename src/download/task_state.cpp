// The library's one task file state, a part of the library context. Kept
// apart from the reader so that the reader and the checker build without the
// context (vek_task_reader).
#include "context/context.h"
#include "download/task_file.h"

namespace vek {

TaskFileState& Task_File() { return Part<TaskFileState>(); }

}  // namespace vek
