/*
 * Builds bench::peak_avx512 from the shared probe body, with Vec as sixteen floats.
 */
#include <cstddef>
#include "peak_probe.hpp"
typedef float Vec __attribute__((vector_size(64)));
#define PEAK_NAME peak_avx512
#include "peak_probe.inc"
