// Multiply-add throughput probes, one per instruction set (peak_*.cpp).
#pragma once
#include <cstddef>

namespace bench {
// Runs `rounds` rounds of 12 independent chains of y = y + a * x on vectors
// of `lanes` floats (separate multiply and add, as the kernels do) and
// returns a value that depends on the result, so nothing is optimised away.
float peak_scalar(size_t rounds);
float peak_avx2(size_t rounds);
float peak_avx512(size_t rounds);
float peak_neon(size_t rounds);
}  // namespace bench
