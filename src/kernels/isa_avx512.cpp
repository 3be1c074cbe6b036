// The AVX-512 path: sixteen outputs per 512-bit register. Run only where
// the CPU reports AVX-512 F, BW, DQ and VL.
#include "templates.hpp"

namespace pcmflux::kernels {

namespace {
typedef float Lanes16 __attribute__((vector_size(64)));
}

const KernelSet* avx512_kernels() {
    // Pure decimation: five chains, of which three load their windows and
    // two shift them, or (decimate_shifting, see Tuning) one loads and four
    // shift; from a factor of five on, one more loads in each.
    static constexpr KernelSet set = make_kernel_set<Lanes16, 5, 5, 5, 5, 3, 1>(Path::avx512, "avx512");
    return &set;
}

}  // namespace pcmflux::kernels
