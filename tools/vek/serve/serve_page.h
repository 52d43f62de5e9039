// The web page of vek serve, shipped inside the program.
#pragma once
#include <string>

namespace vek::cli {

const std::string& Serve_Page();

}  // namespace vek::cli
