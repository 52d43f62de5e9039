// vek ports: the serial ports of this machine, one a line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <memory>
#include <string>

#include "cli.h"
#include "serial_ports.h"

namespace vek::cli {
namespace {

Runner Define_Ports(CLI::App& app);

const Subcommand kPortsSub = {"ports", "list the serial ports of this machine", "[--root DIR]",
                               kSerialPortsHelp, Define_Ports, false};

int Run_Ports(const std::string& root) {
    // A mistyped root would otherwise read as a machine without ports.
    if (!root.empty()) {
        std::error_code ec;
        // With the error_code overload a failed look-up is reported, not thrown. ec stays clear
        // when the path could be examined but is something else, such as a regular file, hence the
        // second wording.
        const bool folder = std::filesystem::is_directory(root, ec);
        if (!folder) {
            return Usage_Error(kPortsSub, "--root " + root + ": " +
                                              (ec ? ec.message() : std::string("not a folder")));
        }
    }
    // Without --root these are /dev and /sys.
    const auto ports = List_Serial_Ports(root + "/dev", root + "/sys");
    if (ports.empty()) {
        // Finding none is not a failure: the status is 0, and the notice goes to stderr so that
        // standard output stays an empty list.
        std::fprintf(stderr, "vek ports: no serial ports found\n");
        return 0;
    }
    // A first pass finds the widest name as shown, so that the details line up: with names of 5
    // and 9 columns they start after 9 + 2. Lines without a detail are not padded.
    std::size_t width = 0;
    for (const SerialPort& p : ports) width = std::max(width, Columns_Of(Shown(p.name)));
    for (const SerialPort& p : ports) {
        if (p.detail.empty()) {
            std::printf("%s\n", Shown(p.name).c_str());
        } else {
            std::printf("%s  %s\n", Padded_To(Shown(p.name), width).c_str(), Shown(p.detail).c_str());
        }
    }
    return 0;
}

Runner Define_Ports(CLI::App& app) {
    // Shared with the runner, as the parser writes to it after this function has returned.
    auto root = std::make_shared<std::string>();
    app.add_option("--root", *root, kSerialPortsRootHelp)->type_name("DIR");
    return [root](const GlobalOptions&) { return Run_Ports(*root); };
}

const RegisterSubcommand kPorts(kPortsSub);

}  // namespace
}  // namespace vek::cli
