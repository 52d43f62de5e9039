// The library's upload format, as the settings file "UPLOAD.SET" in the
// current folder chose it.
#pragma once

#include "upload/upload_format.h"

namespace vek {

// As the last Read_Upload_Settings left it (all empty before the first).
const UploadFormat& Upload_Format();

inline constexpr const char* kSettingsFile = "UPLOAD.SET";

// Of a larger file only this much is read: the words that matter are at its
// start, and a file that never ends (a device) must not hold up an upload.
inline constexpr std::size_t kSettingsRead = 64 * 1024;

// Reads three words (separator, line end, header) from "UPLOAD.SET", opened
// for reading only, by the rules of Parse_Upload_Settings. The format is
// always set. Returns 1 when all three selected a keyword; 0 with -10
// otherwise (also for a missing file).
int Read_Upload_Settings();

}  // namespace vek
