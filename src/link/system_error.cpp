#include "link/system_error.h"

#include "device/system_error.h"

namespace vek {

static_assert(kSystemErrorMessageSize == dev::kSystemErrorTextSize, "a copy takes the whole kept text");

void Copy_System_Error_Message(char* out, std::size_t size) { dev::Copy_System_Error_Text(out, size); }

}  // namespace vek
