// The task file checker as the tool reports it.
#pragma once
#include <cstdio>
#include <string>

namespace vek::cli {

// Prints every problem the checker finds as FILE:LINE: SECTION: WHAT;
// false when there are any.
bool Print_Problems(const std::string& path, bool free_task, FILE* out);

// True for a regular file that can be read; otherwise prints why
// ("vek SUB: ...") and returns false.
bool Readable(const std::string& path, const char* sub);

}  // namespace vek::cli
