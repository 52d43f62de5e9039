// vek ports on Windows: the COM ports of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
// (the device that serves each one as its detail).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../serial_ports.h"

namespace vek::cli {
namespace {

// COM2 before COM10.
bool Before(const SerialPort& a, const SerialPort& b) {
    // Length decides first: "COM2" has four characters and "COM10" five, while plain text order
    // would put "COM10" ahead. Names of equal length compare as text.
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

}  // namespace

const char kSerialPortsHelp[] = "Prints each COM port the system lists, with the device behind it.\n";
const char kSerialPortsRootHelp[] = "unused on Windows (the ports come from the registry)";

// Both arguments are ignored here. A key that cannot be opened gives an empty list, not an error.
std::vector<SerialPort> List_Serial_Ports(const std::string&, const std::string&) {
    std::vector<SerialPort> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD i = 0;; ++i) {
        char value_name[256];
        // Both lengths are set afresh on each pass, since the call replaces them with the sizes it
        // returned.
        DWORD name_len = sizeof value_name;
        BYTE data[256];
        // One byte is held back for the terminator added below; registry strings may be stored
        // without one.
        DWORD data_len = sizeof data - 1;
        DWORD type = 0;
        const LONG rc = ::RegEnumValueA(key, i, value_name, &name_len, nullptr, &type, data, &data_len);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        data[data_len] = 0;
        std::string port(reinterpret_cast<const char*>(data));
        while (!port.empty() && port.back() == '\0') port.pop_back();
        // The value's data is the port name, and the value's own name is the device behind it.
        if (!port.empty()) ports.push_back({port, std::string(value_name, name_len)});
    }
    ::RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), Before);
    return ports;
}

}  // namespace vek::cli
