/*
 * Builds bench::peak_avx2 from the shared probe body, with Vec as eight floats.
 */
#include <cstddef>
#include "peak_probe.hpp"
typedef float Vec __attribute__((vector_size(32)));
#define PEAK_NAME peak_avx2
#include "peak_probe.inc"
