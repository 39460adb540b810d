// How much memory the system can still give this process.
#pragma once
#include <cstdint>

namespace platform::memory {

// Bytes the system reports available for new allocations (MemAvailable, else
// free physical pages), and no more than the process's address-space limit
// leaves; UINT64_MAX when nothing can be read.
uint64_t available_bytes();

}  // namespace platform::memory
