// Which kernel set runs: chosen once per process from the CPU's features.
// Nothing is configurable: the module reads no environment or files, and the
// choice cannot change the output, only its speed.
#include "kernels.hpp"

#include <initializer_list>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace pcmflux::kernels {

#if !defined(PCMFLUX_HAVE_AVX2)
const KernelSet* avx2_kernels() { return nullptr; }
#endif
#if !defined(PCMFLUX_HAVE_AVX512)
const KernelSet* avx512_kernels() { return nullptr; }
#endif
#if !defined(PCMFLUX_HAVE_NEON)
const KernelSet* neon_kernels() { return nullptr; }
#endif

namespace {

bool cpu_has(Path path) {
    switch (path) {
        case Path::scalar:
            return true;
#if defined(__x86_64__) || defined(__i386__)
        case Path::avx2:
            return __builtin_cpu_supports("avx2");
        case Path::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
#if defined(__aarch64__)
        case Path::neon:
            return true;  // part of the base architecture
#endif
        default:
            return false;
    }
}

const KernelSet* compiled(Path path) {
    switch (path) {
        case Path::scalar: return scalar_kernels();
        case Path::avx2: return avx2_kernels();
        case Path::avx512: return avx512_kernels();
        case Path::neon: return neon_kernels();
    }
    return nullptr;
}

}  // namespace

// Leaf 0 gives the vendor in EBX, EDX, ECX; leaf 1's EAX the family and
// model, with the extended fields counted as the vendors' manuals say.
CpuId cpu_id() {
    static char vendor[13] = {};
    CpuId id{vendor, 0, 0};
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return id;
    const unsigned words[3] = {b, d, c};
    for (int w = 0; w < 3; ++w) {
        for (int k = 0; k < 4; ++k) vendor[4 * w + k] = static_cast<char>(words[w] >> (8 * k));
    }
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return id;
    const unsigned base_family = (a >> 8) & 0xf, base_model = (a >> 4) & 0xf;
    id.family = base_family == 0xf ? base_family + ((a >> 20) & 0xff) : base_family;
    id.model = base_family == 0x6 || base_family == 0xf ? base_model + (((a >> 16) & 0xf) << 4) : base_model;
#endif
    return id;
}

const Tuning& tuning() {
    static const Tuning chosen = [] {
        Tuning t{};
        const CpuId cpu = cpu_id();
        // Twice the largest L2 of a server core: a result that size is
        // written to memory whichever way.
        if (std::string_view(cpu.vendor) == "GenuineIntel") t.stream_results_from = size_t{4} << 20;
        return t;
    }();
    return chosen;
}

bool available(Path path) { return compiled(path) != nullptr && cpu_has(path); }

const KernelSet& kernel_set(Path path) { return *compiled(path); }

const KernelSet& active() {
    static const KernelSet* const chosen = [] {
        for (Path path : {Path::avx512, Path::avx2, Path::neon}) {
            if (available(path)) return compiled(path);
        }
        return scalar_kernels();
    }();
    return *chosen;
}

const char* path_name(Path path) {
    switch (path) {
        case Path::scalar: return "scalar";
        case Path::avx2: return "avx2";
        case Path::avx512: return "avx512";
        case Path::neon: return "neon";
    }
    return "?";
}

}  // namespace pcmflux::kernels
