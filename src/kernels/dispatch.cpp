// Which kernel set runs: chosen once per process from the CPU's features.
// Nothing is configurable: the module reads no environment or files, and the
// choice cannot change the output, only its speed.
#include "kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include "cpu_features.hpp"
#endif

#include <initializer_list>
#include <string_view>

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
            return cpu_features().avx2;
        case Path::avx512: {
            const CpuFeatures& cpu = cpu_features();
            return cpu.avx512f && cpu.avx512bw && cpu.avx512dq && cpu.avx512vl;
        }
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

CpuId cpu_id() {
#if defined(__x86_64__) || defined(__i386__)
    const CpuFeatures& cpu = cpu_features();
    return {cpu.vendor, cpu.family, cpu.model, cpu.avx512fp16};
#else
    return {"", 0, 0, false};
#endif
}

const Tuning& tuning() {
    static const Tuning chosen = [] {
        Tuning t{};
        t.avx512_lane_parts = 1;
        const CpuId cpu = cpu_id();
        if (std::string_view(cpu.vendor) == "GenuineIntel") {
            // Half the L2 of a Sapphire Rapids core: a result that size,
            // made in one call among other work, is not found in the caches
            // by whoever reads it, and cannot stay in L2 beside the call's
            // input. Measured there (best of 15 rounds, the module in one
            // process, both builds interleaved), one 4 s call of 16 to
            // 48 kHz stereo float32 (1.5 MB) ran 9-16 % faster with these
            // stores than with ordinary ones; from 256 KB on, its 1 s calls
            // (384 KB, which a caller converting them one after another
            // finds in L2) ran 6 % slower.
            t.stream_results_from = size_t{1} << 20;
            t.slice_results_from = size_t{64} << 10;
            t.slice_result_bytes = size_t{16} << 10;
            // Halves measured faster on Sapphire Rapids. For Skylake server
            // cores llvm-mca models them up to a fifth slower per
            // multiply-add (port 0), more than the sixth fewer rows saves,
            // so the earlier server cores keep whole blocks.
            if (cpu.avx512fp16) t.avx512_lane_parts = 2;
            t.avx512_decimate_shifting = cpu.avx512fp16;
        }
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
