// Checks the memory figures against fixture trees of /proc and cgroup files.
// Usage: memory_test FIXTURES_DIR (the directory holding one tree per case).
// Prints every mismatch and exits non-zero if there was one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "memory.hpp"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct Case {
    const char* tree;
    std::optional<uint64_t> host;    // MemAvailable
    std::optional<uint64_t> cgroup;  // smallest headroom over the cgroup chain
};

const Case kCases[] = {
    // Both limited: parent 1024 MiB with 300 used, child 900 MiB with 100 used.
    {"v2_parent_tighter", 8 * kGiB, 724 * kMiB},
    // Parent "max"; child 600 MiB with 400 used, 100 of them inactive cache.
    {"v2_child_tighter", 8 * kGiB, 300 * kMiB},
    {"v2_unlimited", 3 * kGiB, std::nullopt},
    {"v2_over_limit", 8 * kGiB, 0},
    // The mount point is the container's cgroup (512 MiB, 128 used) and the
    // process sits in a child of it (300 MiB, 64 used); the walk must stop
    // at the mount point.
    {"v2_container_mount", 8 * kGiB, 236 * kMiB},
    // The mount shows another container's cgroup, which says nothing of ours.
    {"v2_foreign_mount", 8 * kGiB, std::nullopt},
    // Leaf without usage, parent with a garbage limit, grandparent 2048/1024.
    {"v2_missing_files", std::nullopt, 1024 * kMiB},
    // v1 parent 2048 MiB with 1900 used, 50 of the subtree's inactive cache.
    {"v1_hybrid_nested", 8 * kGiB, 198 * kMiB},
    // The huge number v1 shows for "no limit", at every level.
    {"v1_unlimited", 6 * kGiB, std::nullopt},
    {"v1_outside_mount", 8 * kGiB, std::nullopt},
    {"no_such_tree", std::nullopt, std::nullopt},
};

int g_failures = 0;

std::string show(std::optional<uint64_t> v) {
    return v ? std::to_string(*v) : std::string("none");
}

void expect(const std::string& what, std::optional<uint64_t> got, std::optional<uint64_t> want) {
    if (got == want) return;
    ++g_failures;
    std::printf("FAIL %s: got %s, want %s\n", what.c_str(), show(got).c_str(), show(want).c_str());
}

uint64_t physical_memory() {
    return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FIXTURES_DIR\n", argv[0]);
        return 2;
    }
    const std::string fixtures = argv[1];
    for (const Case& c : kCases) {
        const std::string root = fixtures + "/" + c.tree;
        expect(std::string(c.tree) + " host", pcmflux::host_available_at(root), c.host);
        expect(std::string(c.tree) + " cgroup", pcmflux::cgroup_headroom_at(root), c.cgroup);
        // Physical memory stands in for a missing MemAvailable.
        uint64_t want = c.host.value_or(physical_memory());
        if (c.cgroup && *c.cgroup < want) want = *c.cgroup;
        expect(std::string(c.tree) + " available", pcmflux::available_memory_at(root), want);
    }

    // The live system: small requests never ask, impossible ones never fit.
    const struct {
        uint64_t bytes;
        bool fits;
    } kRequests[] = {{0, true}, {8 * kMiB, true}, {UINT64_MAX, false}, {physical_memory() + 1, false}};
    for (const auto& r : kRequests) {
        if (pcmflux::fits_in_memory(r.bytes) != r.fits) {
            ++g_failures;
            std::printf("FAIL fits_in_memory(%llu) != %d\n", static_cast<unsigned long long>(r.bytes), r.fits);
        }
    }

    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
