#include "cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>

#include <cstdint>
#include <cstring>

namespace pcmflux::kernels {

namespace {

struct Regs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Leaf `leaf`, subleaf `sub`; all zero when the CPU has no such leaf.
Regs cpuid(unsigned leaf, unsigned sub = 0) {
    Regs r;
    if (!__get_cpuid_count(leaf, sub, &r.eax, &r.ebx, &r.ecx, &r.edx)) r = Regs{};
    return r;
}

// XCR0, the register state the OS saves and restores. Only valid to execute
// once CPUID says the OS has enabled XSAVE (OSXSAVE); spelt as the
// instruction itself so that no -mxsave is needed for this file.
uint64_t xcr0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

constexpr bool bit(unsigned word, unsigned n) { return (word >> n) & 1u; }

// XCR0 bits: 1 SSE (XMM), 2 AVX (upper YMM), 5 opmask, 6 upper ZMM0-15,
// 7 ZMM16-31.
constexpr uint64_t kYmmState = (1u << 1) | (1u << 2);
[[maybe_unused]] constexpr uint64_t kZmmState = kYmmState | (1u << 5) | (1u << 6) | (1u << 7);

CpuFeatures detect() {
    CpuFeatures f{};
    const Regs id = cpuid(0);
    const unsigned max_leaf = id.eax;
    // The vendor string is EBX, EDX, ECX in that order.
    std::memcpy(f.vendor + 0, &id.ebx, 4);
    std::memcpy(f.vendor + 4, &id.edx, 4);
    std::memcpy(f.vendor + 8, &id.ecx, 4);
    f.vendor[12] = '\0';
    if (max_leaf < 1) return f;

    const Regs one = cpuid(1);
    const unsigned base_family = (one.eax >> 8) & 0xf, base_model = (one.eax >> 4) & 0xf;
    f.family = base_family == 0xf ? base_family + ((one.eax >> 20) & 0xff) : base_family;
    f.model = base_family == 0x6 || base_family == 0xf ? (((one.eax >> 16) & 0xf) << 4) | base_model : base_model;
    f.stepping = one.eax & 0xf;

    const bool osxsave = bit(one.ecx, 27), avx = bit(one.ecx, 28);
    if (!osxsave || !avx) return f;
    const uint64_t saved = xcr0();
    const bool ymm = (saved & kYmmState) == kYmmState;
#if defined(__APPLE__)
    // macOS hands a thread the AVX-512 state on its first AVX-512 instruction,
    // so XCR0 shows it only after that; the kernel does save it from then on.
    const bool zmm = ymm;
#else
    const bool zmm = (saved & kZmmState) == kZmmState;
#endif
    if (max_leaf < 7 || !ymm) return f;

    const Regs seven = cpuid(7, 0);
    f.avx2 = bit(seven.ebx, 5);
    if (zmm) {
        f.avx512f = bit(seven.ebx, 16);
        f.avx512dq = bit(seven.ebx, 17);
        f.avx512bw = bit(seven.ebx, 30);
        f.avx512vl = bit(seven.ebx, 31);
        f.avx512fp16 = bit(seven.edx, 23);
    }
    return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

}  // namespace pcmflux::kernels

#endif
