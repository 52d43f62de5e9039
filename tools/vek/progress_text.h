// The line of the progress bar, apart from the terminal it is drawn on.
#pragma once
#include <string>

namespace vek::cli {

// "LABEL [#####-----] 120/1000 records  12%  45.2 records/s  0:19 left":
// the rate and the time left once a second has passed (before that they
// say little); the time left as M:SS, or H:MM:SS from an hour on.
std::string Progress_Text(const std::string& label, long done, long total, const char* unit, double seconds);

}  // namespace vek::cli
