// From the port name the host gives to the name of the device to open. Pure
// functions, one per platform, so both are tested on any build machine.
// "COMn" (n = 1..256, letters in any case) names the n-th serial port, so
// programs written for Windows port names work unchanged; any other name
// must be absolute: a relative name would open a file of the current folder.
#pragma once
#include <cstddef>

namespace vek::dev {

// Room for any path a mapping makes from a port name the link keeps.
inline constexpr std::size_t kDevicePathMax = 272;

// POSIX: "COMn" becomes "/dev/ttyS<n-1>"; a name starting with '/' stays as
// it is. False (out untouched) for any other name, or when the result does
// not fit in size bytes: a name is refused, never cut.
bool Posix_Device_Path(const char* name, char* out, std::size_t size);

// Win32: "COMn" becomes "\\.\COMn" (the bare name reaches only COM1 to COM9);
// a name in the device or UNC namespace ("\\...") or with a drive ("C:\...")
// stays as it is. False otherwise, as above.
bool Win32_Device_Path(const char* name, char* out, std::size_t size);

}  // namespace vek::dev
