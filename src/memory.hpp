// Whether a large allocation can really be served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pcmflux {

// False when `bytes` exceed what the process can currently be given. With
// overcommit, an allocation far beyond that "succeeds" and the process is
// killed once the pages are touched, so sizes are checked against the memory
// actually available before anything is allocated. Inside a container the
// binding limit is usually the memory cgroup's, not the host's, so both are
// consulted (see available_memory_at). Small requests are always allowed
// without asking the system. Never throws.
bool fits_in_memory(uint64_t bytes) noexcept;

// The figures behind fits_in_memory, read from a filesystem whose root is
// `root` ("" for the real one; a fixture directory in tests). Every file is
// optional: whatever cannot be read or parsed simply does not count.

// MemAvailable from root/proc/meminfo, in bytes.
std::optional<uint64_t> host_available_at(const std::string& root);

// The smallest headroom (limit minus usage, reclaimable page cache not
// counted as usage) over this process's memory cgroup and each of its
// ancestors, for cgroup v2 and v1 hierarchies alike, found through
// root/proc/self/cgroup and root/proc/self/mountinfo. Empty when no cgroup
// sets a limit that could be read.
std::optional<uint64_t> cgroup_headroom_at(const std::string& root);

// The smaller of the two above; the machine's physical memory stands in for
// MemAvailable where that cannot be read.
uint64_t available_memory_at(const std::string& root);

}  // namespace pcmflux
