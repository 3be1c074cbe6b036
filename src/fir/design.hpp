// Polyphase windowed-sinc filter design: the immutable table of one reduced
// ratio, and the lane-major form of it that the vector kernels read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pcmflux {

// The immutable polyphase table of one reduced ratio.
//
// All phases live in one page-aligned block, phase p at `coeffs + p * taps`.
// Phases shorter than the longest one are padded with zeros; a zero tap adds
// an exact zero to an accumulator that can never be -0.0, so padding never
// changes a result while letting every phase be read with one stride.
// Nothing else shares the block's pages: a forked child that bumps the
// reference count (kept by shared_ptr in a separate small allocation) never
// copies the taps.
struct CoefficientTable {
    uint32_t up = 0;           // as passed to design_table
    uint32_t down = 0;
    size_t phases = 0;         // max(up, 1)
    size_t taps = 0;           // length of phase 0, the longest
    size_t prototype_len = 0;  // taps of the prototype, 32 * max(phases, down) + 1
    float* coeffs = nullptr;   // phases * taps floats

    // Lane-major form for `lanes` consecutive outputs at a time, for ratios
    // that are neither pure decimation nor pure interpolation. The block
    // whose first output sits at position p of the upsampled grid (its phase)
    // has lane k at position p + k * down: window end (p + k * down) / up
    // inputs after lane 0's, phase (p + k * down) % up. Its matrix,
    // lane_form + p * lane_steps * lanes, holds in row s the tap that each
    // lane applies to the input s before `lane_span` inputs past lane 0's
    // window end, or zero where that input is outside the lane's window.
    // Zero products leave a sum exact (the inputs are always finite), so
    // every lane still adds its own taps in ascending order.
    // Where the ratio has no such form, or it would be too large, lanes is 1
    // and the form is the table itself: those ratios run one output per lane
    // on the scalar kernels.
    unsigned lanes = 1;
    float* lane_form = nullptr;
    size_t lane_steps = 0;  // taps + lane_span
    size_t lane_span = 0;

    CoefficientTable() = default;
    CoefficientTable(const CoefficientTable&) = delete;
    CoefficientTable& operator=(const CoefficientTable&) = delete;
    ~CoefficientTable();

    // Real (unpadded) number of taps of phase p.
    size_t phase_length(size_t p) const {
        return p < prototype_len ? (prototype_len - 1 - p) / phases + 1 : 0;
    }
    const float* phase(size_t p) const { return coeffs + p * taps; }
    const float* lane_matrix(size_t p) const { return lane_form + p * lane_steps * lanes; }
};

using SharedTable = std::shared_ptr<const CoefficientTable>;

// Design the table for the reduced ratio up/down, with the lane-major form
// for `lanes` outputs per vector where the ratio has one. Throws
// std::bad_alloc, before any tap is computed, when the table cannot be held
// in memory.
SharedTable design_table(uint32_t up, uint32_t down, unsigned lanes = 1);

}  // namespace pcmflux
