#include <cstring>
#include <initializer_list>
#include <mutex>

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
// Registration is rare (a test installing the memory device), a lookup
// happens once per open: one small lock of its own, apart from the
// contexts' call locks.
struct Registry {
    std::mutex lock;
    Entry backends[kMaxBackends] = {};
};
Registry g_registry;
}  // namespace

void Register_Backend(const char* prefix, const DeviceOps* ops) {
    std::lock_guard<std::mutex> hold(g_registry.lock);
    for (auto& e : g_registry.backends) {
        if (e.prefix == nullptr || std::strcmp(e.prefix, prefix) == 0) {
            e = Entry{prefix, ops};
            return;
        }
    }
}

const DeviceOps* Select_Backend(const char* port_name, const char** path) {
    {
        std::lock_guard<std::mutex> hold(g_registry.lock);
        for (const auto& e : g_registry.backends) {
            if (e.prefix == nullptr) break;
            const std::size_t n = std::strlen(e.prefix);
            if (std::strncmp(port_name, e.prefix, n) == 0) {
                *path = port_name + n;
                return e.ops;
            }
        }
    }
    *path = port_name;
    for (const char* prefix : {kRawNetPrefix, kRfc2217Prefix}) {
        if (std::strncmp(port_name, prefix, std::strlen(prefix)) == 0) return &Net_Ops();
    }
    return &Platform_Ops();
}

}  // namespace vek::dev

namespace vek {

void Reset_Library() {
    // The context first: a port it holds is closed through its backend,
    // whose ops table outlives the registry entry anyway.
    Default_Context().Clear();
    std::lock_guard<std::mutex> hold(dev::g_registry.lock);
    for (auto& e : dev::g_registry.backends) e = dev::Entry{nullptr, nullptr};
}

}  // namespace vek
