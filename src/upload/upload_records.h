// One call that uploads a terminal data file record by record into the
// host's record handler.
#pragma once

#include "vek/vek.h"

namespace vek {

// The transfer of Upload_File without settings file or output: the leading
// field goes to handler as record 0 (one field), then each complete record
// r = 1..total with its fields. A handler returning 0 stops the upload as
// an incomplete one (ESC sent, result 0, no code of its own). A null handler
// or a designator outside '0'-'8': 0, nothing sent.
int Upload_Records(const char* file, VEK_Record_Handler handler, void* ctx);

}  // namespace vek
