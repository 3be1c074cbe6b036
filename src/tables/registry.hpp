// The process-wide registry of coefficient tables.
//
// Each reduced ratio is designed at most once per process and every converter
// with that ratio reads the same immutable table. Tables built before a fork
// stay shared with the children, since nothing ever writes to their taps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "../fir/design.hpp"

namespace pcmflux {

// A broken internal invariant; the binding reports it as PanicException.
class InternalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace tables {

// The table for (up, down) with the lane-major form for `lanes` outputs
// per vector in `parts` parts, designing and inserting it first if it is
// missing. A process asks with one lane count and part count only, those of
// its active kernels; the engine's own tests ask for every path's. Throws std::bad_alloc when the design cannot be held in memory
// (the registry is left as it was, and a later request tries again) and
// InternalError once the registry is poisoned.
SharedTable get(uint32_t up, uint32_t down, unsigned lanes, unsigned parts = 1);

// Number of tables in the registry.
size_t table_count();

}  // namespace tables

// Greatest common divisor by repeated remainder; gcd(a, 0) == a.
uint32_t gcd(uint32_t a, uint32_t b);

}  // namespace pcmflux
