// Where a failure message goes when the host has installed no handler of its
// own: a message box on Windows (a DLL host there often has no console), one
// line on stderr elsewhere. Returns once the user has seen it.
#pragma once

namespace vek::dev {

void Show_Message_Box(const char* text);

}  // namespace vek::dev
