// What the processor can give this process: cores it may run on, and how busy
// the machine is.
#pragma once

namespace platform::cpu {

// Cores this process may run on (its affinity mask), at least 1.
int cores_available();
// The one-minute load average divided by the cores available; 0 when unknown.
double load_per_core();

}  // namespace platform::cpu
