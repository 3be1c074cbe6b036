// Whether a large allocation can really be served.
#pragma once

#include <cstdint>

namespace pcmflux {

// False when `bytes` exceed what the machine can currently provide. With
// overcommit, an allocation far beyond that "succeeds" and the process is
// killed once the pages are touched, so sizes are checked against the memory
// actually available (MemAvailable) before anything is allocated. Small
// requests are always allowed without asking the system.
bool fits_in_memory(uint64_t bytes);

}  // namespace pcmflux
