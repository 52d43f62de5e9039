// The --ports argument of vek collect and vek serve: a file of one port per
// line, - for standard input, or a comma-separated list.
#pragma once
#include <string>
#include <vector>

namespace vek::cli {

// False with the reason in *error (a missing file, a name given twice...).
bool Read_Port_List(const std::string& ports_arg, std::vector<std::string>* ports, std::string* error);

}  // namespace vek::cli
