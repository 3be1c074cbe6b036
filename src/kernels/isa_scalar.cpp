// The scalar path: one output per "vector", eight accumulator chains. Runs
// on any CPU and is the reference every other path is compared against.
#include "templates.hpp"

namespace pcmflux::kernels {

const KernelSet* scalar_kernels() {
    static constexpr KernelSet set = make_kernel_set<float, 8>(Path::scalar, "scalar");
    return &set;
}

}  // namespace pcmflux::kernels
