#include <cerrno>
#include <cstring>

#include "device/system_error.h"

namespace vek::dev {
namespace {

// strerror_r comes in two forms; either gives the text.
[[maybe_unused]] const char* Text_Of(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* Text_Of(const char* result, const char*) { return result; }

}  // namespace

void Keep_System_Error_Code(unsigned long code) {
    char buf[256];
    buf[0] = '\0';
    Keep_System_Error(Text_Of(::strerror_r(static_cast<int>(code), buf, sizeof buf), buf));
}

void Keep_Refused_Name_Error() { Keep_System_Error_Code(EINVAL); }

}  // namespace vek::dev
