// vek select: the selection of one terminal on an RS-485 multi-drop line.
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "vek/vek.h"

namespace vek::cli {
namespace {

// Declared ahead because kSelectSub holds its address, while its definition leads to Run_Select,
// which needs kSelectSub for usage errors.
Runner Define_Select(CLI::App& app);

const Subcommand kSelectSub = {
    "select", "select one terminal on an RS-485 multi-drop line by its identifier", "ID",
    "Sends the start sequence that wakes every terminal on the line (space\n"
    "parity), then the selection of ID (mark parity), and reports whether that\n"
    "terminal acknowledged it. ID has 1 to 8 printable ASCII characters. The\n"
    "selected terminal stays selected for the next conversation on the line,\n"
    "which must run at mark parity (--parity mark); --id ID does the selection\n"
    "before any other subcommand, with that parity, in one go.\n",
    Define_Select};

int Run_Select(const GlobalOptions& options, const std::string& id) {
    // Checked before the session is made, so a bad identifier is refused without touching the
    // line.
    if (const std::string problem = Identifier_Problem(id); !problem.empty()) return Usage_Error(kSelectSub, problem);
    GlobalOptions line = options;
    // Set on a copy, before PortSession is constructed from it; the caller's options are const.
    line.multi_drop = true;
    PortSession session(line);
    if (!session.Ok() || !session.Select(id)) return 1;
    std::printf("terminal %s selected\n", id.c_str());
    return 0;
}

Runner Define_Select(CLI::App& app) {
    // The parser fills this string after Define_Select has returned; the copy of the pointer in
    // the runner keeps it alive until then.
    auto id = std::make_shared<std::string>();
    app.add_option("ID", *id, "the terminal's identifier")->required();
    return [id](const GlobalOptions& options) { return Run_Select(options, *id); };
}

// Stands below kSelectSub because objects of one file are initialised in order.
const RegisterSubcommand kSelect(kSelectSub);

}  // namespace
}  // namespace vek::cli
