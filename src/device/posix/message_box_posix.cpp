/*
 * Prints the message to stderr after a "vek: " prefix.
 */
#include <cstdio>

#include "device/message_box.h"

namespace vek::dev {

void Show_Message_Box(const char* text) { std::fprintf(stderr, "vek: %s\n", text); }

}  // namespace vek::dev
