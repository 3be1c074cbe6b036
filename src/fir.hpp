// Polyphase windowed-sinc filter: the table design and the per-stream filter.
//
// Plain C++ with no interpreter dependency: the Python binding drives it with
// the interpreter lock released.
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

    // For ratios that are neither pure decimation nor pure interpolation:
    // the taps rearranged for eight consecutive outputs at a time. The batch
    // whose first output has phase p uses phases p, p + down, p + 2 down, ...
    // (mod up); lane_coeffs[(p * taps + j) * 8 + k] is tap j of the phase of
    // lane k, and lane_offsets[p * 8 + k] how many inputs later lane k's
    // window ends than lane 0's. Null when the ratio has no such form (the
    // windows of a batch spread over kLineSlack inputs or more) or it
    // would be too large; those ratios take one output at a time.
    float* lane_coeffs = nullptr;
    int32_t* lane_offsets = nullptr;
    uint32_t lane_windows = 0;  // 8-float loads that cover every batch's windows

    CoefficientTable() = default;
    CoefficientTable(const CoefficientTable&) = delete;
    CoefficientTable& operator=(const CoefficientTable&) = delete;
    ~CoefficientTable();

    // Real (unpadded) number of taps of phase p.
    size_t phase_length(size_t p) const {
        return p < prototype_len ? (prototype_len - 1 - p) / phases + 1 : 0;
    }
    const float* phase(size_t p) const { return coeffs + p * taps; }
};

using SharedTable = std::shared_ptr<const CoefficientTable>;

// Floats of slack a call's line needs past its last input: the batched
// loads of consecutive outputs may read (and discard) up to this many.
constexpr size_t kLineSlack = 24;

// Design the table for the reduced ratio up/down. Throws std::bad_alloc,
// before any tap is computed, when the table cannot be held in memory.
SharedTable design_table(uint32_t up, uint32_t down);

// Streaming resampler state of one stream: the last `taps` inputs and the
// phase accumulator; nothing else, so an idle stream costs a few hundred bytes.
//
// A call works on a caller-provided line holding the history followed by the
// call's inputs, so every output's window is a contiguous run of memory and
// outputs can be computed in independent batches. The converter keeps that
// working space per thread, not per stream.
class Fir {
public:
    Fir(SharedTable table, uint32_t up, uint32_t down);

    size_t taps() const { return taps_; }
    uint64_t up() const { return up_; }
    uint64_t down() const { return down_; }
    uint64_t acc() const { return acc_; }
    const CoefficientTable& table() const { return *table_; }

    // Number of outputs that n further inputs produce: (acc + n * up) / down.
    // Returns false when that count does not fit in 64 bits.
    bool output_count(uint64_t n, uint64_t& count) const;

    // Floats of working space a call with n inputs needs: the line (with
    // kLineSlack floats to spare), and the copy of it split into `down`
    // interleaved streams that same-phase lane blocks read (0 when the call
    // has none). False if too large.
    bool workspace(size_t n, size_t& line, size_t& streams) const;

    // `line` has the room workspace() asked for, with the n new inputs at
    // line + taps(); `streams` has the room workspace() asked for. Writes the
    // output_count(n) outputs to `out` and advances the stream.
    void process(float* line, size_t n, float* streams, float* out);

    void reset();

private:
    SharedTable table_;
    uint64_t up_;
    uint64_t down_;
    size_t taps_;
    bool consecutive_lanes_;  // the table has the lane form for this ratio
    uint64_t acc_ = 0;
    std::unique_ptr<float[]> history_;  // the last taps_ inputs, oldest first
};

}  // namespace pcmflux
