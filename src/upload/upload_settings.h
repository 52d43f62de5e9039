// The library's upload format, as the settings file "UPLOAD.SET" in the
// current folder chose it.
#pragma once

#include "upload_format.h"

namespace vek {

// As the last Read_Upload_Settings left it (all empty before the first).
const UploadFormat& Upload_Format();

inline constexpr const char* kSettingsFile = "UPLOAD.SET";

// Reads three words (separator, line end, header) from "UPLOAD.SET", opened
// for reading only, by the rules of SettingsWords: a piece at a time up to
// the end of the third word, however far into the file that is. Only a
// regular file is read. The format is always set. Returns 1 when all three
// selected a keyword; 0 with -10 otherwise (also for a file that is
// missing, cannot be read, or is a FIFO, a device or a folder).
int Read_Upload_Settings();

}  // namespace vek
