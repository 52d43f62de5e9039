/*
 * Holds one reason text per Registry-like context part, overwritten by each new failure and cut to
 * 255 characters.
 */
#include "device/system_error.h"

#include <cstring>

#include "context/context.h"

namespace vek::dev {
namespace {

struct SystemError {
    char text[256] = "";
};

SystemError& Kept() { return Part<SystemError>(); }

}  // namespace

const char* System_Error_Text() { return Kept().text; }

void Keep_System_Error(const char* text) {
    char* out = Kept().text;
    const std::size_t room = sizeof Kept().text - 1;
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > room) n = room;
    // memmove, because text may point into this same buffer, as returned by System_Error_Text.
    if (n > 0) std::memmove(out, text, n);
    out[n] = '\0';
}

}  // namespace vek::dev
