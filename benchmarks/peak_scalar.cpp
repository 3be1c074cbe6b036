/*
 * Builds bench::peak_scalar from the shared probe body, with Vec as one float.
 */
#include <cstddef>
#include "peak_probe.hpp"
typedef float Vec;
#define PEAK_NAME peak_scalar
#include "peak_probe.inc"
