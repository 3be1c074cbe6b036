// The compute kernels of the engine and the table of them that each
// instruction set provides.
//
// Every kernel is written once, as a template over the vector type (its lane
// count) and the number of independent accumulator chains, and compiled once
// per instruction set in a translation unit of its own (isa_*.cpp) with that
// set's compiler flags. The stream code calls them only through a KernelSet,
// so nothing outside those files is ever compiled for a wider CPU than the
// baseline.
//
// Whatever the path, every output sample is the same sequence of IEEE float
// operations: per tap, one multiply and then one separate add, taps in
// ascending order. Lanes hold different outputs, never different taps, so
// every path gives the same bytes.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>

// The bytes are the same everywhere only if every float operation is one
// IEEE single-precision operation. A target that evaluates float or double
// expressions in wider registers (x87 without SSE, FLT_EVAL_METHOD 1 or 2)
// would round differently, and must not build rather than give other bytes.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the engine needs IEEE-754 float and double");
static_assert(FLT_EVAL_METHOD == 0, "the engine needs float arithmetic evaluated in float (FLT_EVAL_METHOD 0)");

namespace pcmflux::kernels {

enum class Path : uint8_t { scalar, avx2, avx512, neon };
constexpr Path kAllPaths[] = {Path::scalar, Path::avx2, Path::avx512, Path::neon};

// Lane-major blocks of `lanes` consecutive outputs, computed together as
// one tile: `groups` matrices, each applied to `members` blocks whose first
// outputs share its phase. Block i of group g reads from t = top[g] + i *
// top_stride and writes its lanes to out[g * members + i]; lane k is the sum
// over s = 0 .. steps - 1 of matrix[g][s * lanes + k] * t[-s], s ascending.
// Row s holds, for each lane, the tap that applies to input t[-s] (zero
// outside the lane's window). Blocks sharing a matrix share its row loads;
// the tile's blocks are independent chains, so their adds overlap. (One
// stride for every group lets the kernel address all of a tile's inputs
// from a pointer per group and an offset per member: a tile of five pairs
// then needs thirteen integer registers, not seventeen.)
// In P == 2 parts (see CoefficientTable::lane_parts) each block reads two
// inputs per row instead of one: t points into a copy of the line holding
// two floats per input, and row s is fed by the pair at t - s * 2, part g's
// input in every register position l * 2 + g.
// Lane k of the block is then register position (k % (lanes / 2)) * 2 +
// k / (lanes / 2), and the kernel puts the lanes back in order before it
// writes them.
struct SpreadTile {
    static constexpr unsigned kMaxGroups = 5, kMaxBlocks = 10;
    unsigned groups;
    unsigned members;  // groups * members <= kMaxBlocks
    ptrdiff_t top_stride;
    const float* matrix[kMaxGroups];
    const float* top[kMaxGroups];
    float* out[kMaxBlocks];
};

// Pure decimation: see KernelSet::decimate.
using DecimateKernel = void (*)(const float* coeffs, size_t taps, const float* const* windows, size_t down,
                                size_t count, float* out);

struct KernelSet {
    Path path;
    const char* name;
    unsigned lanes;  // outputs per vector

    // count outputs sharing one phase: out[q * out_stride] = sum over j of
    // coeffs[j] * windows[j][q], j ascending. windows[j] points at the
    // samples that tap j multiplies, one per output, adjacent.
    void (*same_phase)(const float* coeffs, size_t taps, const float* const* windows, size_t count, float* out,
                       size_t out_stride);
    // same_phase for pure decimation by `down`, outputs adjacent, where
    // windows[j + down] == windows[j] - 1 for every tap j (tap j + down
    // reads the same stream of the split line, one sample further back).
    DecimateKernel decimate;
    // The same sums, with more of each tile's windows made by lane shifts
    // from the others instead of loaded (null where the path has no second
    // form). Which of the two a stream runs is a choice of speed (Tuning).
    DecimateKernel decimate_shifting;
    // The same for `phases` (1 to 3) phases whose outputs share their
    // windows (pure interpolation): each window vector is loaded once and
    // multiplied by every phase's tap; phase i's outputs go to outs[i],
    // adjacent.
    void (*same_window)(const float* const* coeffs, unsigned phases, size_t taps, const float* const* windows,
                        size_t count, float* const* outs);
    // count tiles of (groups, members) 1 x 4..8, 2x3, 1x3, 2..5 x 2 or n x 1,
    // their blocks in `parts` parts: 1, or 2 where lanes >= 4.
    void (*spread)(const SpreadTile* tiles, size_t count, size_t steps, unsigned parts);

    // Splits line[0 .. length) into `down` interleaved streams: stream r,
    // at streams + r * stride, holds line[r], line[r + down], ...
    void (*deinterleave)(const float* line, size_t length, size_t down, float* streams, size_t stride);
    // The inverse: out[q * up + r] = streams[r * stride + q] for the first
    // `count` positions of out.
    void (*interleave)(const float* streams, size_t stride, size_t up, size_t count, float* out);
    // Two runs as pairs: out[2 q] = a[q], out[2 q + 1] = b[q] for q < count.
    void (*pair)(const float* a, const float* b, size_t count, float* out);

    // Mean of each frame's channels, scaled so that -32768 is -1.0.
    void (*downmix)(const uint8_t* data, size_t frames, size_t channels, float* out);
    // count samples, each written `channels` times, as little-endian int16
    // (rounded half away from zero, clamped, NaN to 0) or float32.
    void (*encode_i16)(const float* samples, size_t count, size_t channels, uint8_t* out);
    void (*encode_f32)(const float* samples, size_t count, size_t channels, uint8_t* out);
    // The same bytes, written with non-temporal stores where the instruction
    // set has them: past the caches, for results far larger than they are.
    void (*encode_i16_stream)(const float* samples, size_t count, size_t channels, uint8_t* out);
    void (*encode_f32_stream)(const float* samples, size_t count, size_t channels, uint8_t* out);
};

// Choices of speed only, made once per process from the CPU's vendor beside
// the instruction set: each picks between forms that give the same bytes.
struct Tuning {
    // Results of at least this many bytes are written with the stream
    // encoders (zero: never). On the Intel Xeon measured, non-temporal stores
    // wrote a 23 MB result 2.4 times as fast as ordinary ones, and a 1.5 MB
    // one 9-16 % faster; on AMD Zen 4 they measured no faster (23 MB), so
    // other vendors keep ordinary stores.
    size_t stream_results_from;
    // Calls whose result is at least slice_results_from bytes (zero: none)
    // work in slices of at most slice_result_bytes of result, where the
    // filter's own slices would write more. The encoder writes each slice's
    // result in one burst; while a burst is small, the stores drain to
    // memory during the next slice's filtering instead of stalling it. On
    // the Intel Xeon measured, 16 KB slices made one 1 s or 4 s call of 16
    // to 48 kHz stereo float32 (64 KB slices before) 15-17 % faster with
    // the result cold, 4-5 % with it in L2; 100 ms calls (38 KB) measured
    // 5 % slower so, and are left whole.
    size_t slice_results_from;
    size_t slice_result_bytes;
    // Lane blocks of the AVX-512 kernels in this many parts of lanes (see
    // CoefficientTable::lane_parts; one: whole blocks). Two halves need
    // fewer rows of the matrices (the ratios of 44.1 kHz down to 16 and
    // 8 kHz: a sixth fewer), at the cost of a paired copy of each call's
    // inputs and a 64-bit broadcast per row. On the Sapphire Rapids Xeon
    // measured that was 2-6 % faster in the engine for those ratios; on AMD
    // Zen 4 the 64-bit broadcast measured slower, and for older Intel server
    // cores it models slower, so they keep whole blocks.
    unsigned avx512_lane_parts;
    // Pure decimation with decimate_shifting where the path has it: on
    // AVX-512, one chain of five loads its windows and four shift them,
    // where decimate loads three. With shifts that copy no registers
    // (valignd), the Sapphire Rapids Xeon measured the filter of 48 to
    // 16 kHz 6 % faster so, and factors 2 to 6 as fast or faster: a window
    // loaded across two cache lines costs its load ports more than a shift
    // costs port 5. Elsewhere (AMD runs shifts on pipes its multiplies and
    // adds share, and the older Intel server cores were not measured) the
    // three loading chains stay.
    bool avx512_decimate_shifting;

    unsigned lane_parts(Path path) const { return path == Path::avx512 ? avx512_lane_parts : 1; }
    DecimateKernel decimate(const KernelSet& set) const {
        return set.path == Path::avx512 && avx512_decimate_shifting && set.decimate_shifting != nullptr
                   ? set.decimate_shifting
                   : set.decimate;
    }
};
const Tuning& tuning();

// Whether this build and this CPU can run the path.
bool available(Path path);
// The set of a path; only for a path that is available().
const KernelSet& kernel_set(Path path);
// The widest available path, chosen once per process on first use (the
// module asks at import) from the CPU's features.
const KernelSet& active();
const char* path_name(Path path);

// The CPU's vendor string ("GenuineIntel", "AuthenticAMD", ...; empty off
// x86) and its display family and model, from CPUID. Dispatch reads them
// to pick among kernel forms that compute the same operations but suit
// different microarchitectures; the benchmark prints them.
struct CpuId {
    const char* vendor;
    unsigned family, model;
    bool avx512fp16;  // see CpuFeatures
};
CpuId cpu_id();

// Per instruction set; null where this build has no such translation unit.
const KernelSet* scalar_kernels();
const KernelSet* avx2_kernels();
const KernelSet* avx512_kernels();
const KernelSet* neon_kernels();

}  // namespace pcmflux::kernels
