// Windows: the simulated terminal runs on a pseudo-terminal, which Windows
// has not; the tool needs a real port there.
#include <cstdio>
#include <string>

#include "../builtin_terminal.h"

namespace vek::cli {

std::string Start_Builtin_Terminal(const GlobalOptions&) {
    std::fprintf(stderr,
                 "vek: --port sim: the built-in simulated terminal is not available on Windows: "
                 "name the terminal's port, e.g. --port COM1 (vek ports lists them)\n");
    return {};
}

void Stop_Builtin_Terminal() {}

}  // namespace vek::cli
