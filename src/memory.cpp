#include "memory.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace pcmflux {

namespace {

constexpr uint64_t kAlwaysFine = uint64_t{256} << 20;

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// MemAvailable from /proc/meminfo, or the physical memory where that cannot
// be read.
uint64_t available_memory() {
    uint64_t available = physical_memory();
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                available = kb * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    return available;
}

}  // namespace

bool fits_in_memory(uint64_t bytes) {
    if (bytes <= kAlwaysFine) return true;
    return bytes < available_memory();
}

}  // namespace pcmflux
