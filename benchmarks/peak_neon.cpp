/*
 * Builds bench::peak_neon from the shared probe body, with Vec as four floats.
 */
#include <cstddef>
#include "peak_probe.hpp"
typedef float Vec __attribute__((vector_size(16)));
#define PEAK_NAME peak_neon
#include "peak_probe.inc"
