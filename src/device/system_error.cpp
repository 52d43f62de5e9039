#include "device/system_error.h"

#include <cstring>

#include "context/context.h"

namespace vek::dev {

// A part of each link's context (listed in context/parts.h).
struct SystemError {
    char text[kSystemErrorTextSize] = "";
};

namespace {

SystemError& Kept() { return Part<SystemError>(); }

void Copy_Cut(char* out, std::size_t room, const char* text) {
    std::size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > room) n = room;
    if (n > 0) std::memmove(out, text, n);
    out[n] = '\0';
}

}  // namespace

void Copy_System_Error_Text(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    Copy_Cut(out, size - 1, Kept().text);
}

void Keep_System_Error(const char* text) { Copy_Cut(Kept().text, kSystemErrorTextSize - 1, text); }

}  // namespace vek::dev
