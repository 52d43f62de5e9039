/*
 * Forwards the device layer's error text to the link's callers unchanged.
 */
#include "link/system_error.h"

#include "device/system_error.h"

namespace vek {

const char* System_Error_Message() { return dev::System_Error_Text(); }

}  // namespace vek
