// vek ports: the serial ports of this machine, one a line.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "serial_ports.h"

namespace vek::cli {
namespace {

Runner Define_Ports(CLI::App& app);

const Subcommand kPortsSub = {
    "ports", "list the serial ports of this machine", "[--root DIR]",
#ifdef _WIN32
    "Prints each COM port the system lists, with the device behind it.\n",
#else
    "Prints each serial port (a ttyS port with a UART behind it, every ttyUSB\n"
    "and ttyACM device) with its driver and USB vendor:product where the\n"
    "system names them, then the stable names in /dev/serial/by-id with the\n"
    "port each leads to; any of them is a name for --port. Nothing is sent to\n"
    "any port (a ttyS port without a type in sysfs is opened only to ask what\n"
    "it is).\n",
#endif
    Define_Ports, false};

int Run_Ports(const std::string& root) {
    const auto ports = List_Serial_Ports(root + "/dev", root + "/sys");
    if (ports.empty()) {
        std::fprintf(stderr, "vek ports: no serial ports found\n");
        return 0;
    }
    std::size_t width = 0;
    for (const SerialPort& p : ports) width = std::max(width, p.name.size());
    for (const SerialPort& p : ports) {
        if (p.detail.empty()) {
            std::printf("%s\n", p.name.c_str());
        } else {
            std::printf("%-*s  %s\n", static_cast<int>(width), p.name.c_str(), p.detail.c_str());
        }
    }
    return 0;
}

Runner Define_Ports(CLI::App& app) {
    auto root = std::make_shared<std::string>();
#ifndef _WIN32
    app.add_option("--root", *root, "list the ports of the system whose /dev and /sys are under DIR")
        ->type_name("DIR");
#else
    (void)app;
#endif
    return [root](const GlobalOptions&) { return Run_Ports(*root); };
}

const RegisterSubcommand kPorts(kPortsSub);

}  // namespace
}  // namespace vek::cli
