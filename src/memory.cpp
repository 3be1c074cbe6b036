#include "memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

namespace pcmflux {

namespace {

// Requests up to this size are granted without reading anything: the
// figures cost 0.1 to 0.2 ms of file reads on a small VM, which is noise
// next to designing a table or converting a buffer of this size, but not
// next to an ordinary 20 ms call. It must stay well below the
// largest single allocation a hostile ratio can ask for per converter (a
// filter history of about 12 MB for 96 MHz to 1 kHz), or holding a few dozen
// of those would exhaust a container's memory without any check seeing it.
constexpr uint64_t kAlwaysFine = uint64_t{8} << 20;

// cgroup v1 shows "no limit" as the largest page count the kernel can
// represent, times the page size: 9223372036854771712 with 4 KiB pages.
// Nothing real has 2^62 bytes, so anything from there on is no limit.
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

// The largest file read here is mountinfo, about 150 bytes a mount, so even
// hosts with thousands of mounts stay far below this; anything larger is
// not what we expect to parse.
constexpr size_t kMaxFileBytes = size_t{1} << 22;

uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

// The whole of a small file. Files under /proc and cgroup mounts report a
// size of zero, so this reads until the end instead of asking for the size.
std::optional<std::string> read_file(const std::string& path) {
#ifdef __linux__
    // Close-on-exec: another thread may fork and exec while this is open.
    std::FILE* f = std::fopen(path.c_str(), "re");
#else
    std::FILE* f = std::fopen(path.c_str(), "r");
#endif
    if (f == nullptr) return std::nullopt;
    std::string text;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, f);
        text.append(chunk, n);
        if (text.size() > kMaxFileBytes) ok = false;
        if (n < sizeof chunk || !ok) break;
    }
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    if (!ok) return std::nullopt;
    return text;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// True when the comma-separated `list` holds exactly `item`.
bool has_item(std::string_view list, std::string_view item) {
    for (;;) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The value of `key` in a file of "key value" lines (memory.stat).
std::optional<uint64_t> stat_value(std::string_view text, std::string_view key) {
    std::optional<uint64_t> found;
    for_each_line(text, [&](std::string_view line) {
        if (!found && line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ') {
            found = parse_u64(line.substr(key.size() + 1));
        }
    });
    return found;
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct Mount {
    std::string root;   // the directory of the hierarchy that is mounted
    std::string point;  // where it is mounted
    bool v2;
};

// cgroup2 mounts, and cgroup v1 mounts that carry the memory controller.
std::vector<Mount> memory_mounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    for_each_line(mountinfo, [&](std::string_view line) {
        // id parent major:minor root point options [optional fields...] - type source super-options
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            const size_t space = line.find(' ');
            if (space != 0) fields.push_back(line.substr(0, space));
            if (space == std::string_view::npos) break;
            line.remove_prefix(space + 1);
        }
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash + 3 >= fields.size()) return;
        const std::string_view type = fields[dash + 1], options = fields[dash + 3];
        const bool v2 = type == "cgroup2";
        if (!v2 && !(type == "cgroup" && has_item(options, "memory"))) return;
        mounts.push_back({unescape(fields[3]), unescape(fields[4]), v2});
    });
    return mounts;
}

// This process's cgroup paths from /proc/self/cgroup: the v2 one ("0::path")
// and the one of the v1 hierarchy holding the memory controller.
struct Membership {
    std::optional<std::string> v2, v1;
};

Membership membership(std::string_view text) {
    Membership m;
    for_each_line(text, [&](std::string_view line) {
        const size_t first = line.find(':');
        if (first == std::string_view::npos) return;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        if (id == "0" && controllers.empty()) {
            m.v2 = path;
        } else if (has_item(controllers, "memory")) {
            m.v1 = path;
        }
    });
    return m;
}

// `path` below the mount's root, as "" or "/a/b"; empty when the process's
// cgroup is not inside what this mount shows (another container's bind
// mount, or a cgroup outside our namespace, reported with "..").
std::optional<std::string> relative_path(std::string_view path, std::string_view root) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    if (root != "/" && !root.empty()) {
        if (path.substr(0, root.size()) != root) return std::nullopt;
        path.remove_prefix(root.size());
        if (!path.empty() && path.front() != '/') return std::nullopt;
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string_view rest = path;
    while (!rest.empty()) {
        rest.remove_prefix(1);
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash);
    }
    return std::string(path);
}

// Limit minus usage for one cgroup directory; empty when it sets no limit
// or its files cannot be read. Inactive file pages are reclaimed before the
// kernel kills anything, so, as MemAvailable does for the host, they do not
// count as used.
std::optional<uint64_t> level_headroom(const std::string& dir, bool v2) {
    const auto limit_text = read_file(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (!limit_text || trim(*limit_text) == "max") return std::nullopt;
    const auto limit = parse_u64(*limit_text);
    if (limit && *limit >= kNoLimit) return std::nullopt;
    const auto usage_text = read_file(dir + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (!limit || !usage_text) return std::nullopt;
    const auto usage = parse_u64(*usage_text);
    if (!usage) return std::nullopt;
    uint64_t reclaimable = 0;
    if (const auto stat = read_file(dir + "/memory.stat")) {
        // v1 gives the figure for the whole subtree as total_inactive_file.
        auto inactive = v2 ? stat_value(*stat, "inactive_file") : stat_value(*stat, "total_inactive_file");
        if (!v2 && !inactive) inactive = stat_value(*stat, "inactive_file");
        reclaimable = std::min(inactive.value_or(0), *usage);
    }
    const uint64_t working = *usage - reclaimable;
    return *limit > working ? *limit - working : 0;
}

// The smallest headroom from the process's own cgroup up to the top of the
// mounted hierarchy: a parent's limit binds every cgroup below it.
std::optional<uint64_t> chain_headroom(const std::string& root, const Mount& mount, const std::string& relative) {
    std::string base = root + mount.point;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const size_t top = base.size();
    std::string dir = base + relative;
    std::optional<uint64_t> least;
    for (;;) {
        if (const auto headroom = level_headroom(dir, mount.v2)) {
            least = least ? std::min(*least, *headroom) : *headroom;
        }
        if (dir.size() <= top) break;
        dir.resize(dir.rfind('/'));
    }
    return least;
}

}  // namespace

std::optional<uint64_t> host_available_at(const std::string& root) {
    const auto text = read_file(root + "/proc/meminfo");
    if (!text) return std::nullopt;
    std::optional<uint64_t> available;
    for_each_line(*text, [&](std::string_view line) {
        constexpr std::string_view kKey = "MemAvailable:";
        if (available || line.substr(0, kKey.size()) != kKey) return;
        line.remove_prefix(kKey.size());
        line = trim(line);
        if (line.size() < 3 || line.substr(line.size() - 3) != " kB") return;
        uint64_t bytes = 0;
        const auto kb = parse_u64(line.substr(0, line.size() - 3));
        if (kb && !__builtin_mul_overflow(*kb, 1024, &bytes)) available = bytes;
    });
    return available;
}

std::optional<uint64_t> cgroup_headroom_at(const std::string& root) {
    const auto cgroup = read_file(root + "/proc/self/cgroup");
    const auto mountinfo = read_file(root + "/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return std::nullopt;
    const Membership member = membership(*cgroup);
    std::optional<uint64_t> least;
    for (const Mount& mount : memory_mounts(*mountinfo)) {
        const auto& path = mount.v2 ? member.v2 : member.v1;
        if (!path) continue;
        const auto relative = relative_path(*path, mount.root);
        if (!relative) continue;
        if (const auto headroom = chain_headroom(root, mount, *relative)) {
            least = least ? std::min(*least, *headroom) : *headroom;
        }
    }
    return least;
}

uint64_t available_memory_at(const std::string& root) {
    const uint64_t host = host_available_at(root).value_or(physical_memory());
    const auto cgroup = cgroup_headroom_at(root);
    return cgroup ? std::min(host, *cgroup) : host;
}

bool fits_in_memory(uint64_t bytes) noexcept {
    if (bytes <= kAlwaysFine) return true;
    try {
#ifdef __linux__
        return bytes < available_memory_at("");
#else
        // Neither /proc nor cgroups: the physical memory is all there is to go by.
        return bytes < physical_memory();
#endif
    } catch (...) {
        // Not even the few small strings of the check could be allocated.
        return false;
    }
}

}  // namespace pcmflux
