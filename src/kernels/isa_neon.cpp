// The NEON path (aarch64): four outputs per 128-bit register. NEON is part of
// the base aarch64 architecture, so this file needs no extra flags and the
// path is always available there. aarch64 has fused multiply-add as an
// ordinary instruction and compilers reach for it eagerly, which is why the
// build sets -ffp-contract=off for every file: each tap stays one multiply
// and one separate add, as on every other path.
#include "templates.hpp"

namespace pcmflux::kernels {

namespace {
typedef float Lanes4 __attribute__((vector_size(16)));
}

// Four lanes need more chains than the x86 paths to cover the add latency
// with 32 vector registers to spare.
const KernelSet* neon_kernels() {
    static constexpr KernelSet set = make_kernel_set<Lanes4, 8, 8>(Path::neon, "neon");
    return &set;
}

}  // namespace pcmflux::kernels
