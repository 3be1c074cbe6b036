// The AVX2 path: eight outputs per 256-bit register. Compiled with -mavx2
// only (no FMA), and run only where the CPU reports AVX2.
#include "templates.hpp"

namespace pcmflux::kernels {

namespace {
typedef float Lanes8 __attribute__((vector_size(32)));
}

const KernelSet* avx2_kernels() {
    static constexpr KernelSet set = make_kernel_set<Lanes8, 8, 4, 5>(Path::avx2, "avx2");
    return &set;
}

}  // namespace pcmflux::kernels
