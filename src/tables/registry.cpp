#include "registry.hpp"

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace pcmflux {

uint32_t gcd(uint32_t a, uint32_t b) {
    if (a < b) std::swap(a, b);
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

namespace tables {

namespace {

struct Registry {
    std::mutex lock;
    bool poisoned = false;
    std::map<std::pair<uint64_t, uint64_t>, SharedTable> entries;
};

// Created on first use and deliberately never destroyed: converters that
// outlive interpreter shutdown may still hold tables, and no destructor
// should run against a map that other threads can reach.
Registry& registry() {
    static Registry* const instance = new Registry();
    return *instance;
}

uint64_t key_of(uint32_t up, uint32_t down) { return (static_cast<uint64_t>(up) << 32) | down; }

constexpr const char* kPoisoned = "table registry poisoned: an earlier operation failed while holding its lock";

}  // namespace

SharedTable get(uint32_t up, uint32_t down, unsigned lanes, unsigned parts) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (reg.poisoned) throw InternalError(kPoisoned);
    const std::pair<uint64_t, uint64_t> key{key_of(up, down), (static_cast<uint64_t>(parts) << 32) | lanes};
    auto found = reg.entries.find(key);
    if (found != reg.entries.end()) return found->second;
    try {
        SharedTable table = design_table(up, down, lanes, parts);
        reg.entries.emplace(key, table);
        return table;
    } catch (const std::bad_alloc&) {
        // Nothing was inserted, so the registry is intact: report the
        // exhaustion and let a later request for this ratio try again.
        throw;
    } catch (...) {
        reg.poisoned = true;
        throw;
    }
}

size_t table_count() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (reg.poisoned) throw InternalError(kPoisoned);
    return reg.entries.size();
}

}  // namespace tables

}  // namespace pcmflux
