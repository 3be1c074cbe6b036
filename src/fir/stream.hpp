// The streaming polyphase filter of one stream: its history and phase
// accumulator, and the scheduling of each call's outputs onto the kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../kernels/kernels.hpp"
#include "design.hpp"

namespace pcmflux {

// Working space of one slice of a call, provided by the caller (the
// converter keeps it per thread, not per stream). Sizes from Fir::workspace.
struct FirWorkspace {
    float* line;             // history, then the slice's inputs, then slack
    float* streams;          // the line split into `down` interleaved streams
    const float** windows;   // one pointer per tap
    float* out;              // the slice's outputs, with out_margin floats to spare on either side
};

struct FirWorkspaceSize {
    size_t line = 0;     // floats
    size_t streams = 0;  // floats
    size_t windows = 0;  // pointers
    size_t out = 0;      // floats, both margins included
    size_t out_margin = 0;  // floats before the slice's first output and after its last
};

// Resampling state of one stream: its last inputs (the longest window, plus
// one lane block's span for lane blocks) and the phase accumulator; nothing
// else, so an idle stream costs about a kilobyte at most for common rates.
//
// A call works on a line holding the history followed by the call's inputs,
// so every output's window is a contiguous run of memory and outputs can be
// computed in independent groups:
// - pure decimation (up == 1): all outputs share the one phase and their
//   windows end `down` inputs apart; in the line split into `down`
//   interleaved streams, the samples one tap needs for consecutive outputs
//   are adjacent, so lanes take consecutive outputs with one broadcast tap;
// - pure interpolation (down == 1): outputs m, m + up, m + 2 up, ... share a
//   phase and their windows end on consecutive inputs, the same windows for
//   every phase, so up to three phases share each window load;
// - every other ratio: blocks of consecutive outputs through the table's
//   lane-major form, starting at whole block widths from the start of the
//   stream.
class Fir {
public:
    // Throws std::bad_alloc when the history cannot be held in memory.
    Fir(SharedTable table, uint32_t up, uint32_t down, const kernels::KernelSet& kernels);

    size_t taps() const { return taps_; }
    // Samples of history in front of a slice's inputs in the line: the
    // longest window, and for lane blocks the span of one block more.
    size_t history_length() const { return hist_; }
    uint64_t up() const { return up_; }
    uint64_t down() const { return down_; }
    uint64_t acc() const { return acc_; }
    const CoefficientTable& table() const { return *table_; }

    // Number of outputs that n further inputs produce: (acc + n * up) / down.
    // Returns false when that count does not fit in 64 bits.
    bool output_count(uint64_t n, uint64_t& count) const;

    // Inputs per slice: calls are cut into slices of at most this many, so
    // the working space stays small and in cache whatever the buffer size.
    size_t slice_inputs() const { return slice_; }

    // Working space for a slice of up to slice_inputs() inputs.
    const FirWorkspaceSize& workspace() const { return workspace_; }

    // `space` has the room workspace() asks for, with the n (at most
    // slice_inputs()) new inputs at space.line + history_length(). Writes the
    // output_count(n) outputs to space.out, advances the stream and returns
    // that count.
    size_t process(const FirWorkspace& space, size_t n);

    void reset();

private:
    enum class Mode { decimate, interpolate, lane_blocks, single };

    SharedTable table_;
    const kernels::KernelSet* kernels_;
    kernels::DecimateKernel decimate_;  // of kernels_, the form this CPU runs faster
    uint64_t up_;
    uint64_t down_;
    size_t taps_;
    Mode mode_;
    size_t slice_;
    FirWorkspaceSize workspace_;  // fixed by the ratio; asked for on every call
    size_t hist_;
    // Lane blocks (and single outputs): how far one block's start is from the
    // previous one's, in whole inputs and in phase, and after how many blocks
    // the starting phase repeats, block_stride_ inputs further on.
    size_t block_step_inputs_ = 0;
    uint64_t block_step_phase_ = 0;
    uint64_t block_period_ = 1;
    size_t block_stride_ = 0;
    uint64_t acc_ = 0;
    uint64_t emitted_ = 0;  // outputs since the start of the stream, modulo a period of lane blocks
    std::unique_ptr<float[]> history_;  // the last hist_ inputs, oldest first
};

}  // namespace pcmflux
