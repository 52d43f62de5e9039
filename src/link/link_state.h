// The process-wide record of the one terminal link: port settings, the open
// port, the conversation flags and the last error.
#pragma once
#include <cstdint>

#include "device/device.h"

namespace vek {

// Longest port name kept; longer names are refused, never cut into the name
// of a different device.
inline constexpr std::size_t kPortNameMax = 255;

struct PortSettings {
    char port_name[kPortNameMax + 1] = "COM1";
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;
    std::uint8_t stop_bits = 0;
    std::uint8_t parity = 0;
};

struct LinkState {
    PortSettings settings;
    std::uint8_t debug_switch = 0;
    std::int32_t last_error = 0;
    int port_open = 0;
    dev::Device* handle = nullptr;           // held device, or none
    const dev::DeviceOps* ops = nullptr;     // backend of the held device
    std::uint32_t wait_time = 1000;
    int timeout_flag = 0;
    int parity_error_flag = 0;
    int online = 0;
};

LinkState& Link();

// Restores the load-time state, closing a held port. For tests.
void Reset_Link_State();

}  // namespace vek
