// vek select: the selection of one terminal on an RS-485 multi-drop line.
#include <cstdio>
#include <string>

#include "cli.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

int Run_Select(const GlobalOptions& options, const Args& args);

const Subcommand kSelectSub = {
    "select", "select one terminal on an RS-485 multi-drop line by its identifier", "ID",
    "Sends the start sequence that wakes every terminal on the line (space\n"
    "parity), then the selection of ID (mark parity), and reports whether that\n"
    "terminal acknowledged it. ID has 1 to 8 characters. The selected terminal\n"
    "stays selected for the next conversation on the line, which must run at\n"
    "mark parity (--parity mark); --id ID does the selection before any other\n"
    "subcommand, with that parity, in one go.\n",
    Run_Select};

int Run_Select(const GlobalOptions& options, const Args& args) {
    if (args.size() != 1) return Usage_Error(kSelectSub, "takes one identifier");
    const std::string& id = args[0];
    if (id.empty() || id.size() > kIdentifierMax) {
        return Usage_Error(kSelectSub, "an identifier has 1 to 8 characters");
    }
    GlobalOptions line = options;
    line.multi_drop = true;
    PortSession session(line);
    if (!session.Ok() || !session.Select(id)) return 1;
    std::printf("terminal %s selected\n", id.c_str());
    return 0;
}

const RegisterSubcommand kSelect(kSelectSub);

}  // namespace
}  // namespace vek::cli
