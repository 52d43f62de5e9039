// Bringing the terminal online and taking it offline.
#pragma once

namespace vek {
int Go_Online();
int Go_Offline();
}  // namespace vek
