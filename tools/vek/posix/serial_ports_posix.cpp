// vek ports on Linux (the POSIX system the tool is built for): the tty
// devices in /dev, with what sysfs knows about them (driver, USB vendor and
// product).
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "../serial_ports.h"

namespace vek::cli {
namespace {

namespace fs = std::filesystem;

bool Starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The first line of a sysfs attribute; empty when it is missing.
std::string Attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// Whether a ttyS port has a UART: the serial core's "type" attribute (0 is
// PORT_UNKNOWN, a placeholder the 8250 driver registers for every possible
// port); without the attribute, the port asked with TIOCGSERIAL.
bool Uart_Present(const fs::path& sys_tty, const fs::path& device) {
    const std::string type = Attribute(sys_tty / "type");
    if (!type.empty()) return type != "0";
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    const bool known = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return known;
}

// "driver ftdi_sio, USB 0403:6001 FT232R USB UART"
std::string Detail(const fs::path& sys_root, const fs::path& sys_tty) {
    std::error_code ec;
    std::vector<std::string> parts;
    const fs::path device = sys_tty / "device";
    // Newer kernels put the serial core's own controller and port devices
    // (bus serial-base) between the tty and the device of its driver.
    fs::path owner = device;
    for (int depth = 0; depth < 4; ++depth) {
        const fs::path driver = fs::read_symlink(owner / "driver", ec);
        if (!ec && driver.string().find("/serial-base/") == std::string::npos) {
            parts.push_back("driver " + driver.filename().string());
            break;
        }
        owner /= "..";
    }
    // The USB device is the nearest folder above the port's that holds the
    // vendor and product ids.
    std::error_code at_ec, top_ec;
    fs::path at = fs::canonical(device, at_ec);
    const fs::path top = fs::canonical(sys_root, top_ec);
    for (int depth = 0; !at_ec && depth < 8 && at.has_relative_path() && at != top; ++depth) {
        const std::string vendor = Attribute(at / "idVendor");
        const std::string product = Attribute(at / "idProduct");
        if (!vendor.empty() && !product.empty()) {
            std::string usb = "USB " + vendor + ":" + product;
            const std::string name = Attribute(at / "product");
            if (!name.empty()) usb += " " + name;
            parts.push_back(usb);
            break;
        }
        at = at.parent_path();
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

const char kSerialPortsHelp[] =
    "Prints each serial port (a ttyS port with a UART behind it, every ttyUSB\n"
    "and ttyACM device) with its driver and USB vendor:product where the\n"
    "system names them, then the stable names in /dev/serial/by-id with the\n"
    "port each leads to; any of them is a name for --port. Nothing is sent to\n"
    "any port (a ttyS port without a type in sysfs is opened only to ask what\n"
    "it is).\n";
const char kSerialPortsRootHelp[] = "list the ports of the system whose /dev and /sys are under DIR";

std::vector<SerialPort> List_Serial_Ports(const std::string& dev_root, const std::string& sys_root) {
    std::vector<SerialPort> ports;
    std::error_code ec;
    const fs::path dev(dev_root);
    const fs::path sys(sys_root);
    for (const fs::directory_entry& e : fs::directory_iterator(dev, ec)) {
        const std::string name = e.path().filename().string();
        const bool uart = Starts(name, "ttyS") && name.size() > 4;
        if (!uart && !Starts(name, "ttyUSB") && !Starts(name, "ttyACM")) continue;
        const fs::path sys_tty = sys / "class" / "tty" / name;
        if (uart && !Uart_Present(sys_tty, e.path())) continue;
        ports.push_back({e.path().string(), Detail(sys, sys_tty)});
    }
    const auto by_name = [](const SerialPort& a, const SerialPort& b) { return a.name < b.name; };
    std::sort(ports.begin(), ports.end(), by_name);
    // The stable names, each with the port it leads to.
    std::vector<SerialPort> stable;
    const fs::path by_id = dev / "serial" / "by-id";
    for (const fs::directory_entry& e : fs::directory_iterator(by_id, ec)) {
        std::error_code link_ec;
        fs::path target = fs::read_symlink(e.path(), link_ec);
        if (link_ec) continue;
        if (target.is_relative()) target = (by_id / target).lexically_normal();
        stable.push_back({e.path().string(), "-> " + target.string()});
    }
    std::sort(stable.begin(), stable.end(), by_name);
    ports.insert(ports.end(), stable.begin(), stable.end());
    return ports;
}

}  // namespace vek::cli
