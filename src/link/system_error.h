// Why the last system call failed, in the system's words, for the host's
// diagnostics. The link's codes and messages do not depend on it.
#pragma once

namespace vek {

// "" when no system call has failed.
const char* System_Error_Message();

}  // namespace vek
