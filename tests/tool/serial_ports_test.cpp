// vek ports' listing of a Linux machine, on a made-up /dev and /sys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_ports.h"
#include "support/fake_serial_root.h"
#include "support/temp_folder.h"

namespace vek::test {
namespace {

// Builds a small device tree in a temporary folder and checks that List_Serial_Ports, given its
// two roots as arguments, returns the ports in name order, followed by the by-id links with their
// targets.
TEST(SerialPortsTest, PortsWithUartsDriversAndUsbIdsThenStableNames) {
    TempFolder folder;
    Make_Fake_Serial_Root(folder.path());
    const std::string dev = (folder.path() / "dev").string();
    const auto ports = cli::List_Serial_Ports(dev, (folder.path() / "sys").string());
    std::vector<std::string> lines;
    // Joining name and detail lets one comparison check the count, the order and the text of the
    // entries.
    for (const auto& p : ports) lines.push_back(p.name + " | " + p.detail);
    const std::vector<std::string> expected = {
        dev + "/ttyACM0 | driver cdc_acm, USB 2341:0043",
        dev + "/ttyS0 | driver serial",
        dev + "/ttyUSB0 | driver ftdi_sio, USB 0403:6001 FT232R USB UART",
        dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0 | -> " + dev + "/ttyUSB0",
    };
    EXPECT_EQ(lines, expected);
}

// Neither folder is created, so a root that doesn't exist must give an empty list and not an
// exception.
TEST(SerialPortsTest, MissingRootsListNothing) {
    TempFolder folder;
    EXPECT_TRUE(cli::List_Serial_Ports((folder.path() / "dev").string(), (folder.path() / "sys").string()).empty());
}

}  // namespace
}  // namespace vek::test
