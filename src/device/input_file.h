// A PC file the library only reads (the upload settings file, a task file), behind a
// small platform interface: a regular file or nothing. A FIFO, a device or
// a folder of that name is no such file, and opening one never waits.
#pragma once
#include <cstdio>

namespace vek::dev {

// How the file's bytes reach the reader: text (CR LF turned into LF where
// the platform does that), or bytes as they are.
enum class InputMode { Text, Bytes };

// The regular file at path, opened for reading; nullptr when it is missing,
// cannot be opened, or is not a regular file. Close it with std::fclose.
std::FILE* Open_Regular_Input(const char* path, InputMode mode = InputMode::Text);

}  // namespace vek::dev
