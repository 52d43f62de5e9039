// Bringing the terminal online and taking it offline.
#pragma once

namespace vek {
int Remot_Online();
int Remot_Offline();
}  // namespace vek
