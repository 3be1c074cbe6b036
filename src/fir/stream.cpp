#include "stream.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "../memory.hpp"

namespace pcmflux {

namespace {

constexpr uint64_t kSliceInputs = 4096;
constexpr uint64_t kSliceOutputs = 8192;
// Same-phase groups keep one window pointer per tap; beyond this many taps
// (ratios of millions to one) outputs go one per lane instead.
constexpr size_t kMaxWindowTaps = 4096;
constexpr size_t kTileBatch = 32;

// Gathers lane blocks into tiles for the spread kernel. The blocks of one
// matrix go together, four to eight to a tile, so that each row load serves
// them all; a matrix with fewer than four blocks shares a tile with others
// that have as many: threes up to two matrices to a tile, pairs and
// singles up to five. Every tile so keeps several independent chains
// of adds in flight. The matrices that have as many blocks are shared out
// evenly over as few tiles as can hold them (six pairs go three and three,
// not five and one), since a tile left with one pair has too few chains to
// cover the adds' latency. Fewer, larger tiles also pay their set-up and
// final stores less often: the five pairs of 44.1 to 8 kHz in one tile
// instead of three and two measured 6 % faster on Intel. Singles are what
// 10 ms calls of 44.1 to 16 and 8 kHz make (each matrix serves one block):
// five to a tile, not four, turns J2's 4 + 4 + 2 into 5 + 5 and J6's 3 + 2
// into one tile (their 10 ms calls 3 and 5 % faster in the engine). Six
// pairs would need more integer registers than x86-64 has for their
// pointers (and more vector registers than AVX2 has), and model slower on
// every Intel core.
class TileBuilder {
public:
    TileBuilder(const kernels::KernelSet& kernels, size_t steps, unsigned parts)
        : kernels_(kernels), steps_(steps), parts_(parts) {}

    // The `members` blocks of one matrix: block i reads top + i * top_stride
    // and writes out_of(i). `alike` matrices with as many blocks, this one
    // included, are still to come (counting on from here).
    template <class OutOf>
    void add(const float* matrix, const float* top, size_t top_stride, size_t members, size_t alike,
             const OutOf& out_of) {
        if (members >= 4) {
            // Runs of four to eight, as even as they come (one run, the
            // common case, without a division).
            const size_t runs = (members + 7) / 8;
            for (size_t r = 0, first = 0; r < runs; ++r) {
                const size_t left = members - first;
                const auto run = static_cast<unsigned>(runs - r == 1 ? left : left / (runs - r));
                place(start(run), matrix, top, top_stride, first, run, out_of);
                first += run;
            }
            return;
        }
        if (members == 0) return;
        kernels::SpreadTile*& open = open_[members];
        if (open == nullptr) {
            open = start(static_cast<unsigned>(members));
            // Divisions by constants, and none at all for one or two tiles
            // (most calls): a division costs as much as a tile's set-up.
            const size_t tiles = members == 1   ? (alike + kGroupsOf[1] - 1) / kGroupsOf[1]
                                 : members == 2 ? (alike + kGroupsOf[2] - 1) / kGroupsOf[2]
                                                : (alike + kGroupsOf[3] - 1) / kGroupsOf[3];
            const size_t want = tiles <= 1 ? alike : tiles == 2 ? (alike + 1) / 2 : (alike + tiles - 1) / tiles;
            want_[members] = static_cast<unsigned>(want);
        }
        place(open, matrix, top, top_stride, 0, static_cast<unsigned>(members), out_of);
        if (open->groups == want_[members]) open = nullptr;
    }

    void flush() {
        if (count_ != 0) kernels_.spread(tiles_, count_, steps_, parts_);
        count_ = 0;
        for (kernels::SpreadTile*& open : open_) open = nullptr;
    }

private:
    // At most so many matrices to a tile for blocks that come one, two or
    // three to a matrix.
    static constexpr unsigned kGroupsOf[4] = {0, 5, 5, 2};

    template <class OutOf>
    static void place(kernels::SpreadTile* tile, const float* matrix, const float* top, size_t top_stride,
                      size_t first, unsigned members, const OutOf& out_of) {
        const unsigned g = tile->groups++;
        tile->matrix[g] = matrix;
        tile->top[g] = top + first * top_stride;
        tile->top_stride = static_cast<ptrdiff_t>(top_stride);  // the same for every matrix of a call
        for (unsigned i = 0; i < members; ++i) tile->out[g * members + i] = out_of(first + i);
    }

    kernels::SpreadTile* start(unsigned members) {
        if (count_ == kTileBatch) flush();
        kernels::SpreadTile* tile = &tiles_[count_++];
        tile->groups = 0;
        tile->members = members;
        return tile;
    }

    const kernels::KernelSet& kernels_;
    size_t steps_;
    unsigned parts_;
    kernels::SpreadTile tiles_[kTileBatch];
    size_t count_ = 0;
    kernels::SpreadTile* open_[4] = {};
    unsigned want_[4] = {};  // matrices the open tile of each size takes
};

// Floats from one stream to the next, for `length` samples split into
// `down` streams (the line, for decimation; the phases' outputs, for
// interpolation): each stream starts on a cache line, as the workspace
// does, so whole-vector stores into them never straddle two.
size_t stream_stride(size_t length, uint64_t down) {
    const size_t floats_per_line = 16;
    return ((length + down - 1) / down + floats_per_line - 1) / floats_per_line * floats_per_line;
}

}  // namespace

Fir::Fir(SharedTable table, uint32_t up, uint32_t down, const kernels::KernelSet& kernels)
    : table_(std::move(table)),
      kernels_(&kernels),
      decimate_(kernels::tuning().decimate(kernels)),
      up_(up == 0 ? 1 : up),
      down_(down == 0 ? 1 : down),
      taps_(table_->phases == 0 || table_->taps == 0 ? 1 : table_->taps) {
    const CoefficientTable& t = *table_;
    if (up_ == 1 && taps_ <= kMaxWindowTaps) {
        mode_ = Mode::decimate;
    } else if (down_ == 1 && taps_ <= kMaxWindowTaps) {
        mode_ = Mode::interpolate;
    } else if (t.lanes == kernels.lanes && t.lanes > 1 && std::has_single_bit(t.lanes) && t.phases == up_ &&
               t.down == down_) {
        mode_ = Mode::lane_blocks;
    } else {
        // One output per lane, straight from the table's phases.
        mode_ = Mode::single;
        kernels_ = kernels::scalar_kernels();
    }
    // Slices of a few thousand inputs and outputs keep a call's working space
    // in cache; a ratio with longer windows takes slices as long as its
    // window, so copying the history stays a small part of each slice.
    slice_ = up_ > down_ ? static_cast<size_t>(std::clamp<uint64_t>(kSliceOutputs * down_ / up_, 1, kSliceInputs))
                         : std::max<size_t>(kSliceInputs, taps_);
    const bool lanes = mode_ == Mode::lane_blocks;
    const size_t span = lanes ? t.lane_span : 0, reach = lanes ? t.lane_reach : 0;
    if (lanes || mode_ == Mode::single) {
        // Consecutive blocks start W * down steps of the upsampled grid
        // apart; their starting phases repeat every block_period_ blocks.
        const uint64_t width = lanes ? t.lanes : 1;
        const uint64_t advance = width * down_;
        block_step_inputs_ = static_cast<size_t>(advance / up_);
        block_step_phase_ = advance % up_;
        block_period_ = block_period(up_, down_, width);
        block_stride_ = static_cast<size_t>(block_period_ * advance / up_);
    }
    // Lane blocks start at whole multiples of the block width counted from
    // the start of the stream, so a stream's blocks only ever use the
    // matrices of the phases such blocks start at: all that the table's lane
    // form holds, block_period_ of them, in the order blocks take them. A
    // call's first block may begin with outputs of the previous call, whose
    // windows reach up to a block's span further back: the history keeps
    // that much more.
    hist_ = taps_ + span;
    const size_t length = hist_ + slice_;
    workspace_.line = length + reach + 16;
    workspace_.out_margin = lanes ? t.lanes : 0;
    workspace_.out = static_cast<size_t>((down_ - 1 + static_cast<uint64_t>(slice_) * up_) / down_ + 1) +
                     2 * workspace_.out_margin;
    if (mode_ == Mode::decimate) workspace_.streams = stream_stride(length, down_) * down_;
    if (mode_ == Mode::interpolate) workspace_.streams = stream_stride(workspace_.out, up_) * up_;
    // Lane blocks in parts read their inputs from a copy of the line with
    // each input beside those the other parts read with it.
    if (lanes && t.lane_parts > 1) workspace_.streams = (length + t.lane_lead) * t.lane_parts;
    if (mode_ == Mode::decimate || mode_ == Mode::interpolate) workspace_.windows = taps_;
    // The history is the one allocation per stream that grows with the
    // ratio (to gigabytes for rates of megahertz), so it is checked like the
    // tables are.
    if (!fits_in_memory(static_cast<uint64_t>(hist_) * sizeof(float))) throw std::bad_alloc();
    history_.reset(new float[hist_]);
    reset();
}

void Fir::reset() {
    std::fill_n(history_.get(), hist_, 0.0f);
    acc_ = 0;
    emitted_ = 0;
}

bool Fir::output_count(uint64_t n, uint64_t& count) const {
    uint64_t grown = 0, total = 0;
    if (__builtin_mul_overflow(n, up_, &grown) || __builtin_add_overflow(grown, acc_, &total)) return false;
    count = total / down_;
    return true;
}

size_t Fir::process(const FirWorkspace& space, size_t n) {
    float* line = space.line;
    float* out = space.out;
    const CoefficientTable& table = *table_;
    // Lane blocks in parts read their inputs only from the pairs, which
    // take the history straight from where it is kept; the line needs it
    // only when the next history reaches back into it.
    const bool paired = mode_ == Mode::lane_blocks && table.lane_parts > 1;
    if (!paired || n < hist_) std::copy_n(history_.get(), hist_, line);
    const kernels::KernelSet& k = *kernels_;
    const uint64_t up = up_, down = down_, acc0 = acc_;
    const uint64_t total = acc0 + static_cast<uint64_t>(n) * up;  // n <= slice_: no overflow
    const size_t count = static_cast<size_t>(total / down);

    // Output m (0-based in this call) falls due at input i_m, the first
    // whose accumulator reaches (m + 1) * down, and leaves acc_m behind; its
    // phase is up - 1 - acc_m, its position in the upsampled time grid, which
    // keeps the outputs evenly spaced for every ratio.
    // Slices keep every product here far below 2^64.
    const auto due = [&](uint64_t m, uint64_t& input, uint64_t& phase) {
        const uint64_t target = (m + 1) * down - acc0;
        input = (target + up - 1) / up - 1;
        const uint64_t acc = (input + 1) * up - target;
        phase = up - 1 - acc;
    };

    if (count != 0) {
        switch (mode_) {
            case Mode::decimate: {
                // Stream r holds inputs r, r + down, r + 2 down, ...: the
                // samples that tap j needs for consecutive outputs, which
                // lie `down` apart in the line, are adjacent in one stream.
                const size_t length = hist_ + n;
                const size_t stride = stream_stride(length, down);
                k.deinterleave(line, length, down, space.streams, stride);
                uint64_t input = 0, phase = 0;
                due(0, input, phase);
                const size_t newest = hist_ + static_cast<size_t>(input);
                // Input newest - j is in stream (newest - j) % down at position
                // (newest - j) / down; step back without dividing per tap.
                size_t r = newest % down;
                const float* at = space.streams + r * stride + newest / down;
                const ptrdiff_t wrap = static_cast<ptrdiff_t>((down - 1) * stride) - 1;
                for (size_t j = 0; j < taps_; ++j) {
                    space.windows[j] = at;
                    if (r == 0) {
                        r = down - 1;
                        at += wrap;
                    } else {
                        --r;
                        at -= stride;
                    }
                }
                decimate_(table.phase(0), taps_, space.windows, static_cast<size_t>(down), count, out);
                break;
            }
            case Mode::interpolate: {
                // Outputs r, r + up, ... share a phase, one input apart, and
                // every phase's first output falls due at the first input, so
                // all phases read the same windows: a few phases at a time
                // share each window load. Each phase fills a stream of its
                // own, then the streams are interleaved into output order.
                const size_t groups = std::min<uint64_t>(up, count);
                const size_t stride = stream_stride(count, up);
                const float* newest = line + hist_;
                for (size_t j = 0; j < taps_; ++j) space.windows[j] = newest - j;
                for (size_t r = 0; r < groups;) {
                    // Phases of one group must have the same number of outputs.
                    const size_t outputs = (count - r + up - 1) / up;
                    size_t together = 1;
                    while (together < 3 && r + together < groups && (count - r - together + up - 1) / up == outputs) {
                        ++together;
                    }
                    const float* coeffs[3];
                    float* outs[3];
                    for (size_t i = 0; i < together; ++i) {
                        uint64_t input = 0, phase = 0;
                        due(r + i, input, phase);
                        coeffs[i] = table.phase(phase % table.phases);
                        outs[i] = space.streams + (r + i) * stride;
                    }
                    k.same_window(coeffs, static_cast<unsigned>(together), taps_, space.windows, outputs, outs);
                    r += together;
                }
                k.interleave(space.streams, stride, up, count, out);
                break;
            }
            case Mode::lane_blocks:
            case Mode::single: {
                const bool lanes = mode_ == Mode::lane_blocks;
                const size_t W = lanes ? table.lanes : 1;
                const size_t lead_rows = lanes ? table.lane_lead : 0, reach = lanes ? table.lane_reach : 0;
                const size_t steps = lanes ? table.lane_steps : taps_;
                const unsigned parts = lanes ? table.lane_parts : 1;
                // Lane blocks take their matrices by class: the first
                // block's is the number of whole blocks since the start of
                // the stream, modulo the period.
                size_t block_class = lanes ? static_cast<size_t>(emitted_ >> std::countr_zero(W)) : 0;
                const auto matrix = [&](uint64_t phase) {
                    return lanes ? table.lane_matrix(block_class) : table.phase(phase % table.phases);
                };
                // The last block's idle lanes read (and multiply by zero
                // taps) up to `reach` inputs past the end: keep them finite.
                std::fill_n(line + hist_ + n, reach + 16, 0.0f);
                // The first block starts `lead` outputs before this slice's
                // first one; those lanes, and the last block's lanes past the
                // slice's end, land in the output's margins.
                // W is a power of two (1, 4, 8 or 16 lanes): masks and shifts
                // instead of divisions, of which a short call has few to spare.
                const size_t lead = static_cast<size_t>(emitted_ & (W - 1));
                uint64_t input = 0, phase = 0;
                due(0, input, phase);
                size_t newest = hist_ + static_cast<size_t>(input);
                // Each output sits `down` steps of the upsampled grid after
                // the one before: step back `lead` outputs at once, borrowing
                // whole inputs where the phase runs out.
                const uint64_t back = lead * down;
                if (back > phase) {
                    const uint64_t borrowed = (back - phase + up - 1) / up;
                    phase = phase + borrowed * up - back;
                    newest -= static_cast<size_t>(borrowed);
                } else {
                    phase -= back;
                }
                // In parts, blocks read input i of the line for part 0
                // beside input i + part_offset for part 1, and so on: the
                // line interleaved with itself shifted, from the first
                // block's last row (rounded down to whole vectors; the
                // oldest history before it is read by no block) as far as
                // the last block's first row reaches.
                const float* inputs = line;
                if (paired) {
                    // Two parts: input q beside input q + d. Pairs whose
                    // inputs both lie in the history are made straight from
                    // it; from a whole vector of pairs before the first that
                    // reaches a new input on, the line has the history they
                    // need copied in, and the pairs are made from the line,
                    // their stores aligned.
                    const size_t reached = hist_ + n + lead_rows, d = table.part_offset;
                    const size_t oldest = newest + lead_rows + 1 >= steps ? newest + lead_rows + 1 - steps : 0;
                    const float* kept = history_.get();
                    float* pairs = space.streams;
                    const size_t q = oldest & ~size_t{15}, mixed = std::max(q, (hist_ - d) & ~size_t{15});
                    if (q < mixed) k.pair(kept + q, kept + q + d, mixed - q, pairs + 2 * q);
                    if (n >= hist_ && mixed < hist_) std::copy(kept + mixed, kept + hist_, line + mixed);
                    k.pair(line + mixed, line + mixed + d, reached - mixed, pairs + 2 * mixed);
                    inputs = pairs;
                }
                float* const first = out - lead;
                const size_t blocks = (lead + count + W - 1) >> std::countr_zero(W);
                // Blocks `block_period_` apart start at the same phase and
                // share a matrix, `block_stride_` inputs apart.
                const size_t classes = static_cast<size_t>(std::min<uint64_t>(block_period_, blocks));
                const size_t per_class = blocks / classes, extra = blocks % classes;
                TileBuilder tiles{k, steps, parts};
                for (size_t c = 0; c < classes; ++c) {
                    const float* m = matrix(phase);
                    const float* top = inputs + (newest + lead_rows) * parts;
                    // The first `extra` classes have one block more.
                    const size_t members = per_class + (c < extra ? 1 : 0);
                    const size_t alike = c < extra ? extra - c : classes - c;
                    tiles.add(m, top, block_stride_ * parts, members, alike,
                              [&](size_t i) { return first + (c + i * classes) * W; });
                    // The next block starts W outputs, W * down grid steps, later.
                    newest += block_step_inputs_;
                    if (++block_class == block_period_) block_class = 0;
                    phase += block_step_phase_;
                    if (phase >= up) {
                        phase -= up;
                        ++newest;
                    }
                }
                tiles.flush();
                // Kept modulo a whole period of blocks, so that it gives
                // the next call's first class as well as its lead.
                emitted_ += count;
                if (emitted_ >= W * block_period_) emitted_ %= W * block_period_;
                break;
            }
        }
    }
    acc_ = total - static_cast<uint64_t>(count) * down;

    // The newest hist_ samples are the next call's history.
    std::copy_n(line + n, hist_, history_.get());
    return count;
}

}  // namespace pcmflux
