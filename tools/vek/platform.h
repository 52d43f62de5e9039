// What the tool does differently per platform: posix/ and win32/ (the
// private upload folder of upload_support.h is there as well).
#pragma once
#include <string>

namespace vek::cli {

enum class NewFile { Made, Exists, Failed };
// Makes path as a new empty file: never an existing file, nor through a
// link; *why receives the system's reason when it is not Made.
NewFile Create_New_File(const std::string& path, std::string* why);

}  // namespace vek::cli
