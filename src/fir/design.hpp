// Polyphase windowed-sinc filter design: the immutable table of one reduced
// ratio, and the lane-major form of it that the vector kernels read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>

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
    // inputs after lane 0's, phase (p + k * down) % up. Its matrix holds in
    // each row the tap that every lane applies to one input, or zero where
    // that input is outside the lane's window. Blocks start at whole block
    // widths from the start of a stream, so they start at only
    // `lane_classes` of the up phases, the same for every stream: block b of
    // a stream (0-based) takes lane_matrix(b % lane_classes), at lane_form +
    // (b % lane_classes) * lane_steps * lanes. (A sixteenth of the memory
    // that a matrix for every phase took at 44.1 to 16 kHz, 68 KB, and the
    // matrices a stream reads lie together in the order it reads them.)
    // Zero products leave a sum exact (the inputs are always finite), so
    // every lane still adds its own taps in ascending order.
    //
    // With lane_parts == 1, row s is for the input s before `lane_lead`
    // inputs past lane 0's window end, in every lane alike. With lane_parts
    // G == 2 the block's outputs are cut into two halves of lanes / 2
    // adjacent outputs, and half g reads its own input: row s is for the
    // input s before lane_lead + g * part_offset inputs past lane 0's window
    // end. A half spans half the block's inputs, so its rows cover its
    // window with far fewer rows of zeros (a 16-lane block at 44.1 to 16 kHz:
    // 109 rows instead of 131). Register position l * G + g holds output
    // g * (lanes / G) + l: one 64-bit broadcast from a copy of the line that
    // holds each input beside the one part_offset later feeds both halves.
    // `lane_reach` is how far past lane 0's window end a block reads.
    //
    // Where the ratio has no such form, or it would be too large, lanes is 1
    // and the form is the table itself: those ratios run one output per lane
    // on the scalar kernels.
    unsigned lanes = 1;
    unsigned lane_parts = 1;
    float* lane_form = nullptr;
    size_t lane_classes = 0;  // matrices in the form (zero without one)
    size_t lane_steps = 0;  // taps + lane_lead
    size_t lane_span = 0;   // lane W - 1's window end past lane 0's, at most
    size_t lane_lead = 0;   // rows before lane 0's window end; lane_span with one part
    size_t lane_reach = 0;  // lane_lead + (lane_parts - 1) * part_offset
    size_t part_offset = 0;

    CoefficientTable() = default;
    CoefficientTable(const CoefficientTable&) = delete;
    CoefficientTable& operator=(const CoefficientTable&) = delete;
    ~CoefficientTable();

    // Real (unpadded) number of taps of phase p.
    size_t phase_length(size_t p) const {
        return p < prototype_len ? (prototype_len - 1 - p) / phases + 1 : 0;
    }
    const float* phase(size_t p) const { return coeffs + p * taps; }
    const float* lane_matrix(size_t c) const { return lane_form + c * lane_steps * lanes; }
};

using SharedTable = std::shared_ptr<const CoefficientTable>;

// After how many blocks of `width` consecutive outputs, each starting width *
// down steps of the upsampled grid after the one before, the blocks' starting
// phase repeats: the lane form's lane_classes for width == lanes.
inline uint64_t block_period(uint64_t up, uint64_t down, uint64_t width) {
    return up / std::gcd(up, width * down % up);
}

// Design the table for the reduced ratio up/down, with the lane-major form
// for `lanes` outputs per vector, in `parts` parts of lanes (2, for four
// lanes or more; anything else is one), where the ratio has one. Throws
// std::bad_alloc, before any tap is computed, when the table cannot be held
// in memory.
SharedTable design_table(uint32_t up, uint32_t down, unsigned lanes = 1, unsigned parts = 1);

}  // namespace pcmflux
