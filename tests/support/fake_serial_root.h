// A made-up /dev and /sys with a few serial ports, as vek ports reads them:
// a UART ttyS0 behind the serial core's own devices, a placeholder ttyS1
// (type 0), a ttyS2 sysfs knows nothing of, an FTDI ttyUSB0 with a stable
// name in serial/by-id, an ACM ttyACM0 and a tty0 that is no serial port.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace vek::test {

inline void Make_Fake_Serial_Root(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const auto write = [&](const fs::path& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    const auto link = [&](const fs::path& at, const std::string& target) {
        fs::create_directories((root / at).parent_path());
        fs::create_directory_symlink(target, root / at);
    };
    for (const char* dev : {"ttyS0", "ttyS1", "ttyS2", "ttyUSB0", "ttyACM0", "tty0"}) write(fs::path("dev") / dev, "");
    link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0", "../../ttyUSB0");

    const std::string uart = "devices/pnp0/00:00/00:00:0/00:00:0.0";
    fs::create_directories(root / "sys" / uart);
    write("sys/class/tty/ttyS0/type", "4\n");
    link("sys/class/tty/ttyS0/device", "../../../" + uart);
    link("sys/" + uart + "/driver", "../../../../../bus/serial-base/drivers/port");
    link("sys/devices/pnp0/00:00/00:00:0/driver", "../../../../bus/serial-base/drivers/ctrl");
    link("sys/devices/pnp0/00:00/driver", "../../../bus/pnp/drivers/serial");
    write("sys/class/tty/ttyS1/type", "0\n");

    // A USB device with its port's tty below the interface at `port`.
    const auto usb = [&](const std::string& name, const std::string& device, const std::string& port,
                         const std::string& driver, const char* vendor, const char* product, const char* text) {
        fs::create_directories(root / "sys" / device / port);
        link("sys/class/tty/" + name + "/device", "../../../" + device + "/" + port);
        link("sys/" + device + "/" + port + "/driver", "/sys/bus/usb/drivers/" + driver);
        write("sys/" + device + "/idVendor", std::string(vendor) + "\n");
        write("sys/" + device + "/idProduct", std::string(product) + "\n");
        if (text[0] != '\0') write("sys/" + device + "/product", std::string(text) + "\n");
    };
    usb("ttyUSB0", "devices/pci0000:00/usb1/1-2", "1-2:1.0/ttyUSB0", "ftdi_sio", "0403", "6001", "FT232R USB UART");
    usb("ttyACM0", "devices/pci0000:00/usb1/1-3", "1-3:1.0", "cdc_acm", "2341", "0043", "");
}

}  // namespace vek::test
