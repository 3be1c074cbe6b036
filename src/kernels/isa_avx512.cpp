// The AVX-512 path: sixteen outputs per 512-bit register. Run only where
// the CPU reports AVX-512 F, BW, DQ and VL.
#include "templates.hpp"

namespace pcmflux::kernels {

namespace {
typedef float Lanes16 __attribute__((vector_size(64)));
}

const KernelSet* avx512_kernels() {
    // Pure decimation: five chains, of which one loads its windows and four
    // shift them (two load from a factor of five on). With valignd's shifts
    // the Sapphire Rapids Xeon measured the filter of 48 to 16 kHz 6 % faster
    // than with three loading chains, and factors 2 to 6 as fast or faster:
    // a window load straddling two cache lines costs more than a shift.
    static constexpr KernelSet set = make_kernel_set<Lanes16, 5, 5, 5, 5, 1>(Path::avx512, "avx512");
    return &set;
}

}  // namespace pcmflux::kernels
