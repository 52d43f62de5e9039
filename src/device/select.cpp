/*
 * Picks the operations table for a port name: registered prefixes are tried first, in slot order,
 * then the two network prefixes, and any other name goes to the platform's backend.
 */
#include <cstring>
#include <initializer_list>

#include "context/context.h"
#include "device/device.h"

namespace vek::dev {
namespace {
struct Entry {
    // Only the pointer is kept, so the string must outlive the registry.
    const char* prefix;
    const DeviceOps* ops;
};
constexpr int kMaxBackends = 4;
struct Registry {
    Entry backends[kMaxBackends] = {};
};
Entry (&Backends())[kMaxBackends] { return Part<Registry>().backends; }
}  // namespace

void Register_Backend(const char* prefix, const DeviceOps* ops) {
    for (auto& e : Backends()) {
        // Slots fill from the front and are never emptied, so the first null prefix ends the
        // table.
        if (e.prefix == nullptr || std::strcmp(e.prefix, prefix) == 0) {
            e = Entry{prefix, ops};
            return;
        }
    }
}

const DeviceOps* Select_Backend(const char* port_name, const char** path) {
    for (const auto& e : Backends()) {
        if (e.prefix == nullptr) break;
        const std::size_t n = std::strlen(e.prefix);
        if (std::strncmp(port_name, e.prefix, n) == 0) {
            *path = port_name + n;
            return e.ops;
        }
    }
    *path = port_name;
    // These names keep their prefix in *path.
    for (const char* prefix : {kRawNetPrefix, kRfc2217Prefix}) {
        if (std::strncmp(port_name, prefix, std::strlen(prefix)) == 0) return &Net_Ops();
    }
    return &Platform_Ops();
}

}  // namespace vek::dev
