/*
 * Prefixes each message with "vek: " on stderr and ignores the context.
 */
#ifndef _WIN32
#include <cstdio>

#include "link/message_default.h"

namespace vek {

void VEK_CALL Default_Message_Handler(void*, const char* message) { std::fprintf(stderr, "vek: %s\n", message); }

}  // namespace vek
#endif
