// The serial ports of the machine, for vek ports.
#pragma once
#include <string>
#include <vector>

namespace vek::cli {

struct SerialPort {
    std::string name;    // what --port takes: "/dev/ttyUSB0", "COM3"
    std::string detail;  // what the system says about it, may be empty
};

// Linux: the ttyS ports that have a UART behind them, every ttyUSB and
// ttyACM, and the stable names in serial/by-id (their detail names the
// port they lead to), under the given roots of /dev and /sys, in name
// order. Windows: the COM ports the registry lists (the roots unused).
std::vector<SerialPort> List_Serial_Ports(const std::string& dev_root, const std::string& sys_root);

// vek ports --help: what the listing holds, and what its --root does.
extern const char kSerialPortsHelp[];
extern const char kSerialPortsRootHelp[];

}  // namespace vek::cli
