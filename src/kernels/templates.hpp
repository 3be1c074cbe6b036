// Kernel templates, compiled once per instruction set.
//
// Only the isa_*.cpp files include this, each after choosing its vector type.
// Everything here has internal linkage (an unnamed namespace), so the copies
// compiled with different instruction-set flags can never be merged by the
// linker into one that the CPU cannot run.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kernels.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pcmflux::kernels {
namespace {

// The vector type V is either float (one lane, the scalar path) or a GCC /
// Clang vector of floats. Element-wise + and * on it are the IEEE float add
// and multiply of every lane, and with contraction disabled the compiler
// keeps them separate.
template <class V>
constexpr size_t kLanes = sizeof(V) / sizeof(float);

// Integer vectors with the lanes of V.
template <class V, class T>
using Ints __attribute__((vector_size(kLanes<V> * sizeof(T)))) = T;

template <class V>
inline V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
inline void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Keeps a value that several operations use in a register. Left alone, the
// compiler may fold its load into each use instead, loading it again every
// time and running out of load slots before arithmetic ones. Only a hint:
// no instruction is emitted.
template <class V>
inline void keep_in_register(V& v) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __asm__("" : "+v"(v));
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__("" : "+w"(v));
#else
    (void)v;
#endif
}

// Hides an index's value from the optimiser, so that it stays one register
// used in addressing instead of being folded into new pointers. No
// instruction is emitted. (GCC keeps such an index in one register anyway.)
inline void opaque_index(ptrdiff_t& i) {
#if defined(__clang__)
    __asm__("" : "+r"(i));
#else
    (void)i;
#endif
}

// A coefficient in every lane, from memory, broadcast as integers: the same
// bits, but on AMD Zen 4 the float broadcast from memory costs the vector
// unit nearly a cycle more than the integer one, enough to slow a filter
// whose chains share each tap's broadcast by a tenth to a sixth. (Where each
// broadcast feeds a single multiply, as in spread, the float form measured
// faster, and spread keeps it.)
template <class V>
inline V broadcast(const float* p) {
    if constexpr (std::is_same_v<V, float>) {
        return *p;
    } else {
        int32_t bits;
        std::memcpy(&bits, p, sizeof bits);
        return std::bit_cast<V>(Ints<V, int32_t>{} + bits);
    }
}

template <class V>
inline float lane(const V& v, size_t k) {
    if constexpr (std::is_same_v<V, float>) {
        return v;
    } else {
        return v[k];
    }
}

// ---------------------------------------------------------------------------
// Filter kernels.

// Chains * lanes outputs of one phase. The chains share each tap's
// coefficient, so one broadcast serves them all, and their adds are
// independent, so they overlap instead of waiting on each other's latency.
template <class V, int Chains>
inline size_t same_phase_run(const float* coeffs, size_t taps, const float* const* windows, size_t q, size_t count,
                             float* out, size_t out_stride) {
    constexpr size_t W = kLanes<V>;
    for (; q + Chains * W <= count; q += Chains * W) {
        V y[Chains];
        for (int c = 0; c < Chains; ++c) y[c] = V{};
        for (size_t j = 0; j < taps; ++j) {
            const V coeff = broadcast<V>(coeffs + j);
            const float* window = windows[j] + q;
            for (int c = 0; c < Chains; ++c) {
                const V product = coeff * load<V>(window + c * W);
                y[c] = y[c] + product;
            }
        }
        if (out_stride == 1) {
            for (int c = 0; c < Chains; ++c) store(out + q + c * W, y[c]);
        } else {
            for (int c = 0; c < Chains; ++c) {
                for (size_t k = 0; k < W; ++k) out[(q + c * W + k) * out_stride] = lane(y[c], k);
            }
        }
    }
    return q;
}

// Outputs q .. count - 1: chains of vectors while they last, then fewer
// chains, then one output at a time.
template <class V, int Chains>
void same_phase_from(const float* coeffs, size_t taps, const float* const* windows, size_t q, size_t count,
                     float* out, size_t out_stride) {
    q = same_phase_run<V, Chains>(coeffs, taps, windows, q, count, out, out_stride);
    if constexpr (!std::is_same_v<V, float>) {
        if constexpr (Chains > 4) q = same_phase_run<V, 4>(coeffs, taps, windows, q, count, out, out_stride);
        if constexpr (Chains > 2) q = same_phase_run<V, 2>(coeffs, taps, windows, q, count, out, out_stride);
        q = same_phase_run<V, 1>(coeffs, taps, windows, q, count, out, out_stride);
    }
    q = same_phase_run<float, 4>(coeffs, taps, windows, q, count, out, out_stride);
    same_phase_run<float, 1>(coeffs, taps, windows, q, count, out, out_stride);
}

template <class V, int Chains>
void same_phase(const float* coeffs, size_t taps, const float* const* windows, size_t count, float* out,
                size_t out_stride) {
    same_phase_from<V, Chains>(coeffs, taps, windows, 0, count, out, out_stride);
}

// Lanes of b moved up by one, with the last lane of a coming in at the
// bottom: (a[W - 1], b[0], ..., b[W - 2]). A lane shift, no arithmetic.
// GCC has __builtin_shufflevector only from 12; its older __builtin_shuffle
// takes the same lane indices as a vector and is the same permutation.
template <class V, size_t... I>
inline V shift_in(V a, V b, std::index_sequence<I...>) {
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(a, b, (kLanes<V> - 1 + I)...);
#else
    return __builtin_shuffle(a, b, Ints<V, int32_t>{static_cast<int32_t>(kLanes<V> - 1 + I)...});
#endif
}

template <class V>
inline V shift_in(V a, V b) {
#if defined(__AVX512F__)
    // valignd names both sources and a destination of its own. The generic
    // shuffle becomes vpermt2ps, which overwrites one source, and the
    // decimation kernel, which shifts windows it still needs, then pays a
    // register copy for every shift.
    if constexpr (sizeof(V) == 64) {
        // The masked form with every lane selected is the same instruction;
        // GCC 12's unmasked one starts from a deliberately undefined
        // register and warns that it may be used uninitialised.
        const __m512i lo = std::bit_cast<__m512i>(a);
        return std::bit_cast<V>(_mm512_mask_alignr_epi32(lo, 0xFFFF, std::bit_cast<__m512i>(b), lo, 15));
    }
#endif
    return shift_in(a, b, std::make_index_sequence<kLanes<V>>{});
}

// Pure decimation by D over the line split into D streams: tap j + D reads
// the stream tap j read, one sample further back. So chain c's window for
// tap j + D is its window for tap j moved up one lane, with the last lane of
// chain c - 1's window coming in: a lane shift instead of a load. A window
// as wide as a 512-bit register straddles two cache lines at almost every
// offset, and such a load costs about as much as a shift, so the first
// Loaded chains load and the others shift, and the two kinds of work
// overlap. Each stream keeps the windows of chains Loaded - 1 .. Chains - 1
// from its last tap, in registers: D * (Chains - Loaded + 1) of them.
// Needs windows[j + D] == windows[j] - 1 for every j; the sums are the same
// operations as same_phase's, tap by tap.
template <class V, size_t D, int Chains, int Loaded>
inline size_t decimate_run(const float* coeffs, size_t taps, const float* const* windows, size_t count,
                           float* out) {
    static_assert(0 < Loaded && Loaded < Chains);
    constexpr size_t W = kLanes<V>;
    constexpr int Kept = Chains - Loaded + 1;
    size_t q = 0;
    if (taps < D) return q;
    for (; q + Chains * W <= count; q += Chains * W) {
        V y[Chains];
        V kept[D][Kept];
        for (int c = 0; c < Chains; ++c) y[c] = V{};
        size_t j = 0;
        for (size_t r = 0; r < D; ++r, ++j) {
            const V coeff = broadcast<V>(coeffs + j);
            const float* window = windows[j] + q;
            for (int c = 0; c < Chains; ++c) {
                const V x = load<V>(window + c * W);
                if (c >= Loaded - 1) kept[r][c - (Loaded - 1)] = x;
                const V product = coeff * x;
                y[c] = y[c] + product;
            }
        }
        for (; j + D <= taps;) {
            for (size_t r = 0; r < D; ++r, ++j) {
                const V coeff = broadcast<V>(coeffs + j);
                const float* window = windows[j] + q;
                V x[Chains];
                for (int c = 0; c < Loaded; ++c) x[c] = load<V>(window + c * W);
                for (int c = Loaded; c < Chains; ++c) {
                    x[c] = shift_in(kept[r][c - Loaded], kept[r][c - Loaded + 1]);
                }
                for (int c = 0; c < Chains; ++c) {
                    keep_in_register(x[c]);
                    const V product = coeff * x[c];
                    y[c] = y[c] + product;
                }
                for (int k = 0; k < Kept; ++k) kept[r][k] = x[Loaded - 1 + k];
            }
        }
        for (; j < taps; ++j) {
            const V coeff = broadcast<V>(coeffs + j);
            const float* window = windows[j] + q;
            for (int c = 0; c < Chains; ++c) {
                const V product = coeff * load<V>(window + c * W);
                y[c] = y[c] + product;
            }
        }
        for (int c = 0; c < Chains; ++c) store(out + q + c * W, y[c]);
    }
    return q;
}

// Outputs of pure decimation by `down`, adjacent: same_phase's sums, with
// the lane-shift kernel for the factors it has registers for (from 5 on, one
// more chain loads, so fewer windows are kept). Chains == 0 leaves all of it
// to same_phase: on AVX2, with 16 registers and no single-instruction shift
// across 256 bits, the lane-shift form measured slower.
template <class V, int SamePhaseChains, int Chains, int Loaded>
void decimate(const float* coeffs, size_t taps, const float* const* windows, size_t down, size_t count,
              float* out) {
    size_t q = 0;
    if constexpr (Chains > 0) {
        switch (down) {
            case 2: q = decimate_run<V, 2, Chains, Loaded>(coeffs, taps, windows, count, out); break;
            case 3: q = decimate_run<V, 3, Chains, Loaded>(coeffs, taps, windows, count, out); break;
            case 4: q = decimate_run<V, 4, Chains, Loaded>(coeffs, taps, windows, count, out); break;
            case 5: q = decimate_run<V, 5, Chains, Loaded + 1>(coeffs, taps, windows, count, out); break;
            case 6: q = decimate_run<V, 6, Chains, Loaded + 1>(coeffs, taps, windows, count, out); break;
            default: break;
        }
    }
    same_phase_from<V, SamePhaseChains>(coeffs, taps, windows, q, count, out, 1);
}

// Several phases over the same windows: per tap, Chains vector loads serve
// Phases * Chains multiply-adds.
template <class V, int Phases, int Chains>
inline size_t same_window_run(const float* const* coeffs, size_t taps, const float* const* windows, size_t q,
                              size_t count, float* const* outs) {
    constexpr size_t W = kLanes<V>;
    for (; q + Chains * W <= count; q += Chains * W) {
        V y[Phases][Chains];
        for (int r = 0; r < Phases; ++r) {
            for (int c = 0; c < Chains; ++c) y[r][c] = V{};
        }
        for (size_t j = 0; j < taps; ++j) {
            const float* window = windows[j] + q;
            V samples[Chains];
            for (int c = 0; c < Chains; ++c) {
                samples[c] = load<V>(window + c * W);
                keep_in_register(samples[c]);
            }
            for (int r = 0; r < Phases; ++r) {
                const V coeff = broadcast<V>(coeffs[r] + j);
                for (int c = 0; c < Chains; ++c) {
                    const V product = coeff * samples[c];
                    y[r][c] = y[r][c] + product;
                }
            }
        }
        for (int r = 0; r < Phases; ++r) {
            for (int c = 0; c < Chains; ++c) store(outs[r] + q + c * W, y[r][c]);
        }
    }
    return q;
}

// Chains2 and Chains3: chains for two and for three phases at once, which
// differ with how many registers the instruction set has.
template <class V, int Chains, int Chains2, int Chains3>
void same_window(const float* const* coeffs, unsigned phases, size_t taps, const float* const* windows, size_t count,
                 float* const* outs) {
    size_t q = 0;
    if (phases == 3) {
        q = same_window_run<V, 3, Chains3>(coeffs, taps, windows, 0, count, outs);
    } else if (phases == 2) {
        q = same_window_run<V, 2, Chains2>(coeffs, taps, windows, 0, count, outs);
    }
    for (unsigned r = 0; r < phases; ++r) same_phase_from<V, Chains>(coeffs[r], taps, windows, q, count, outs[r], 1);
}

// The two floats at p in every pair of lanes: one 64-bit broadcast load,
// which the load unit does alone. (Built from a two-float vector instead,
// the compilers store it and shuffle it from the stack.)
template <class V, size_t... I>
inline V pair_inputs(const float* p, std::index_sequence<I...>) {
    typedef double Pairs __attribute__((vector_size(sizeof(V))));
    double pair;
    std::memcpy(&pair, p, sizeof pair);
    return std::bit_cast<V>(Pairs{(static_cast<void>(I), pair)...});
}

// Register position (k % L) * Parts + k / L back to lane k, L = lanes / Parts.
template <class V, int Parts, size_t... I>
inline V in_lane_order(V v, std::index_sequence<I...>) {
    constexpr size_t L = kLanes<V> / Parts;
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(v, v, ((I % L) * Parts + I / L)...);
#else
    return __builtin_shuffle(v, Ints<V, int32_t>{static_cast<int32_t>((I % L) * Parts + I / L)...});
#endif
}

// Parts: 1, or 2 (see SpreadTile).
template <class V, int Parts, int Groups, int Members>
inline void spread_tile(const SpreadTile& tile, size_t steps) {
    constexpr size_t W = kLanes<V>;
    constexpr int Blocks = Groups * Members;
    V y[Blocks];
    const float* tops[Groups];
    const float* rows[Groups];
    const ptrdiff_t stride = tile.top_stride;
    // Unrolled in full, or GCC keeps the accumulators of tiles of six or
    // more blocks in memory as well: it clears them with a string store
    // before the loop and reloads them for the stores after it, which cost
    // tiles of a hundred rows several percent.
#pragma GCC unroll 10
    for (int b = 0; b < Blocks; ++b) y[b] = V{};
#pragma GCC unroll 5
    for (int g = 0; g < Groups; ++g) {
        rows[g] = tile.matrix[g];
        tops[g] = tile.top[g];
    }
    // Where member i of each group reads in row s + u of a pass. Indexed:
    // one index per member, shared by the groups and hidden from the
    // optimiser at the start of each pass. Left to itself, Clang makes a
    // pointer of every group's member (ten for a 5x2 tile), which with the
    // five rows are more than the integer registers, and reloads them from
    // the stack every pass: built so, J2 and J6 ran 2 % slower with AVX-512
    // and 6-8 % with AVX2. Clang's AVX2 object is compiled without its
    // machine scheduler (CMakeLists.txt), which otherwise issues every
    // broadcast of a row first and spills them with only sixteen vector
    // registers (20 % slower). GCC keeps AVX2's plain expression (its code
    // for it is the same as ever) and measures the same either way with
    // AVX-512; NEON keeps it too, not having been measured.
#if defined(__clang__)
    constexpr bool Indexed = W >= 8;
#else
    constexpr bool Indexed = W >= 16;
#endif
    ptrdiff_t index[Members];
    const auto row = [&](size_t s, size_t u) __attribute__((always_inline)) {
        for (int g = 0; g < Groups; ++g) {
            V taps = load<V>(rows[g] + (s + u) * W);
            if constexpr (Members > 1) keep_in_register(taps);
            for (int i = 0; i < Members; ++i) {
                const float* at;
                if constexpr (Indexed) {
                    at = tops[g] + (index[i] - static_cast<ptrdiff_t>(u) * Parts);
                } else {
                    at = tops[g] + (-static_cast<ptrdiff_t>(s + u) * Parts + i * stride);
                }
                V product;
                if constexpr (Parts == 1) {
                    product = taps * *at;
                } else {
                    product = taps * pair_inputs<V>(at, std::make_index_sequence<W / 2>{});
                }
                y[g * Members + i] = y[g * Members + i] + product;
            }
        }
    };
    const auto pass = [&](size_t s) __attribute__((always_inline)) {
        for (int i = 0; i < Members; ++i) {
            index[i] = i * stride - static_cast<ptrdiff_t>(s) * Parts;
            opaque_index(index[i]);
        }
    };
    // Rows per pass of the loop, which spares the loop's own work (its
    // counters, and a compare with a bound that stays in memory for want of
    // integer registers). Measured on the Intel Xeon: with AVX-512's 32
    // registers, four rows of a tile of pairs ran J2 and J6 about 4 % faster
    // than one (two: under 1 %; six or eight: 10 % slower), and two rows of
    // a tile of one matrix and four to eight blocks 1-2 % (J4). AVX2's
    // sixteen registers leave no room for a second row of a tile of pairs,
    // but a one-matrix tile takes four: J4 5 % faster.
    constexpr size_t Unroll = W >= 16 ? (Members >= 4 ? 2 : 4) : (Members >= 4 ? 4 : 1);
    size_t s = 0;
    for (; s + Unroll <= steps; s += Unroll) {
        if constexpr (Indexed) pass(s);
#pragma GCC unroll 4
        for (size_t u = 0; u < Unroll; ++u) row(s, u);
    }
    for (; s < steps; ++s) {
        if constexpr (Indexed) pass(s);
        row(s, 0);
    }
#pragma GCC unroll 10
    for (int b = 0; b < Blocks; ++b) {
        if constexpr (Parts == 1) {
            store(tile.out[b], y[b]);
        } else {
            store(tile.out[b], in_lane_order<V, Parts>(y[b], std::make_index_sequence<W>{}));
        }
    }
}

template <class V, int Parts>
void spread_parts(const SpreadTile* tiles, size_t count, size_t steps) {
    for (size_t t = 0; t < count; ++t) {
        const SpreadTile& tile = tiles[t];
        switch (tile.groups * 16 + tile.members) {
            case 0x18: spread_tile<V, Parts, 1, 8>(tile, steps); break;
            case 0x17: spread_tile<V, Parts, 1, 7>(tile, steps); break;
            case 0x16: spread_tile<V, Parts, 1, 6>(tile, steps); break;
            case 0x15: spread_tile<V, Parts, 1, 5>(tile, steps); break;
            case 0x14: spread_tile<V, Parts, 1, 4>(tile, steps); break;
            case 0x52: spread_tile<V, Parts, 5, 2>(tile, steps); break;
            case 0x42: spread_tile<V, Parts, 4, 2>(tile, steps); break;
            case 0x23: spread_tile<V, Parts, 2, 3>(tile, steps); break;
            case 0x13: spread_tile<V, Parts, 1, 3>(tile, steps); break;
            case 0x32: spread_tile<V, Parts, 3, 2>(tile, steps); break;
            case 0x22: spread_tile<V, Parts, 2, 2>(tile, steps); break;
            case 0x12: spread_tile<V, Parts, 1, 2>(tile, steps); break;
            case 0x51: spread_tile<V, Parts, 5, 1>(tile, steps); break;
            case 0x41: spread_tile<V, Parts, 4, 1>(tile, steps); break;
            case 0x31: spread_tile<V, Parts, 3, 1>(tile, steps); break;
            case 0x21: spread_tile<V, Parts, 2, 1>(tile, steps); break;
            default: spread_tile<V, Parts, 1, 1>(tile, steps); break;
        }
    }
}

template <class V>
void spread(const SpreadTile* tiles, size_t count, size_t steps, unsigned parts) {
    if constexpr (kLanes<V> >= 4) {
        if (parts == 2) return spread_parts<V, 2>(tiles, count, steps);
    }
    spread_parts<V, 1>(tiles, count, steps);
}

// Calls f with the stride as a compile-time constant for the common small
// ones, which lets the compiler turn the loops into vector loads and
// shuffles, and as a plain value otherwise.
template <class F>
inline void with_stride(size_t n, F&& f) {
    switch (n) {
        case 2: return f(std::integral_constant<size_t, 2>{});
        case 3: return f(std::integral_constant<size_t, 3>{});
        case 4: return f(std::integral_constant<size_t, 4>{});
        case 5: return f(std::integral_constant<size_t, 5>{});
        case 6: return f(std::integral_constant<size_t, 6>{});
        case 8: return f(std::integral_constant<size_t, 8>{});
        default: return f(n);
    }
}

inline void deinterleave(const float* line, size_t length, size_t down, float* streams, size_t stride) {
    with_stride(down, [&](auto D) {
        const size_t whole = length / D;
        for (size_t t = 0; t < whole; ++t) {
            for (size_t r = 0; r < D; ++r) streams[r * stride + t] = line[t * D + r];
        }
        for (size_t i = whole * D; i < length; ++i) streams[(i % D) * stride + whole] = line[i];
    });
}

inline void interleave(const float* streams, size_t stride, size_t up, size_t count, float* out) {
    with_stride(up, [&](auto U) {
        const size_t whole = count / U;
        for (size_t q = 0; q < whole; ++q) {
            for (size_t r = 0; r < U; ++r) out[q * U + r] = streams[r * stride + q];
        }
        for (size_t i = whole * U; i < count; ++i) out[i] = streams[(i % U) * stride + whole];
    });
}

// Lanes 0 .. W/2 - 1 (Half 0) or W/2 .. W - 1 (Half 1) of a and of b,
// alternately: a[h], b[h], a[h + 1], b[h + 1], ...
template <class V, size_t Half, size_t... I>
inline V zip(V a, V b, std::index_sequence<I...>) {
    constexpr size_t W = kLanes<V>;
#if defined(__clang__) || __GNUC__ >= 12
    return __builtin_shufflevector(a, b, (Half * W / 2 + I / 2 + (I % 2) * W)...);
#else
    return __builtin_shuffle(a, b, Ints<V, int32_t>{static_cast<int32_t>(Half * W / 2 + I / 2 + (I % 2) * W)...});
#endif
}

inline void pair(const float* a, const float* b, size_t count, float* out) {
    for (size_t q = 0; q < count; ++q) {
        out[2 * q] = a[q];
        out[2 * q + 1] = b[q];
    }
}

// pair with vectors: one two-source shuffle per vector written, where the
// compiler's own vectorisation of the loop takes about twice as long.
template <class V>
void pair_vector(const float* a, const float* b, size_t count, float* out) {
    constexpr size_t W = kLanes<V>;
    if (count < W) return pair(a, b, count, out);
    const auto step = [&](size_t q) {
        const V x = load<V>(a + q), y = load<V>(b + q);
        store(out + 2 * q, zip<V, 0>(x, y, std::make_index_sequence<W>{}));
        store(out + 2 * q + W, zip<V, 1>(x, y, std::make_index_sequence<W>{}));
    };
    size_t q = 0;
    for (; q + W <= count; q += W) {
#if defined(__PRFCHW__)
        // The lines written a kilobyte on are asked for ahead, with intent
        // to write. Lane blocks in halves pair their inputs here on every
        // call, into lines that the matrices read since the call before
        // have pushed out of the first-level cache; the stores would
        // otherwise wait for them one by one. (The address is worked out as
        // an integer: near the end it lies past the buffer, where a
        // prefetch is harmless but a pointer may not point.)
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(out + 2 * q) + 1024;
        __builtin_prefetch(reinterpret_cast<const void*>(ahead), 1, 3);
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + W * sizeof(float)), 1, 3);
#endif
        step(q);
    }
    // The last few pairs: the last whole vector again, overlapping pairs
    // already written with the same values.
    if (q < count) step(count - W);
}

// interleave of two streams as pairs.
template <class V>
void interleave_vector(const float* streams, size_t stride, size_t up, size_t count, float* out) {
    if (up != 2) return interleave(streams, stride, up, count, out);
    pair_vector<V>(streams, streams + stride, count / 2, out);
    if (count % 2 != 0) out[count - 1] = streams[count / 2];
}

// ---------------------------------------------------------------------------
// Downmix and encode. The scalar forms define the arithmetic; the vector
// forms do the same operations lane by lane.

inline float sample_at(const uint8_t* p) {
    return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))));
}

constexpr float kScale = 3.0517578125e-05f;  // 2^-15

// The sum in float in channel order, then the division, then the scaling.
inline void downmix_scalar(const uint8_t* data, size_t frames, size_t channels, float* out) {
    const float divisor = static_cast<float>(channels);
    for (size_t f = 0; f < frames; ++f, data += 2 * channels) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum = sum + sample_at(data + 2 * c);
        out[f] = sum / divisor * kScale;
    }
}

// round(v * 32768) with halves away from zero, clamped to int16; NaN is 0.
// Clamping first is equivalent since both bounds are integers, and keeps
// the truncation below in range.
inline int16_t encode_one(float v) {
    const float t = v * 32768.0f;
    if (t != t) return 0;
    if (t >= 32767.0f) return 32767;
    if (t <= -32768.0f) return -32768;
    const float a = std::fabs(t);
    int32_t r = static_cast<int32_t>(a);
    if (a - static_cast<float>(r) >= 0.5f) ++r;  // exact: a < 2^15
    return static_cast<int16_t>(t < 0.0f ? -r : r);
}

inline void store_i16(uint8_t* out, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    out[0] = static_cast<uint8_t>(u);
    out[1] = static_cast<uint8_t>(u >> 8);
}

inline void store_f32(uint8_t* out, float v) {
    uint32_t u = std::bit_cast<uint32_t>(v);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    std::memcpy(out, &u, 4);
}

inline void encode_i16_scalar(const float* samples, size_t count, size_t channels, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        const int16_t v = encode_one(samples[i]);
        for (size_t c = 0; c < channels; ++c, out += 2) store_i16(out, v);
    }
}

inline void encode_f32_scalar(const float* samples, size_t count, size_t channels, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < channels; ++c, out += 4) store_f32(out, samples[i]);
    }
}

// Non-temporal stores: the bytes go to memory past the caches, without the
// read of each line that an ordinary store to an uncached line costs first.
// For results far larger than the caches, which the caller cannot find there
// anyway. The widest piece this instruction set stores in one go (zero:
// none, ordinary stores).
constexpr size_t kStreamPiece =
#if defined(__AVX512F__)
    64;
#elif defined(__AVX__)
    32;
#elif defined(__SSE2__)
    16;
#else
    0;
#endif

// The bytes of v to dst, aligned to kStreamPiece (or to sizeof v, if that is
// smaller), with non-temporal stores of whole pieces.
template <class T>
inline void store_stream(uint8_t* dst, const T& v) {
    constexpr size_t piece = sizeof(T) < kStreamPiece ? sizeof(T) : kStreamPiece;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
    for (size_t at = 0; at < sizeof(T); at += piece) {
#if defined(__AVX512F__)
        if constexpr (piece == 64) {
            __m512i x;
            std::memcpy(&x, bytes + at, 64);
            _mm512_stream_si512(reinterpret_cast<__m512i*>(dst + at), x);
            continue;
        }
#endif
#if defined(__AVX__)
        if constexpr (piece == 32) {
            __m256i x;
            std::memcpy(&x, bytes + at, 32);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + at), x);
            continue;
        }
#endif
#if defined(__SSE2__)
        if constexpr (piece == 16) {
            __m128i x;
            std::memcpy(&x, bytes + at, 16);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at), x);
            continue;
        }
#endif
        std::memcpy(dst + at, bytes + at, piece);
    }
}

// Non-temporal stores are not ordered with later ordinary ones: fence them
// before the result is handed on.
inline void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// For streaming stores of `store` bytes per vector step, `unit` bytes per
// sample: how many samples to encode one by one before out + unit * i is
// aligned for them, or `count` when it never can be (out itself misaligned).
inline size_t stream_lead(const uint8_t* out, size_t unit, size_t store, size_t count) {
    if constexpr (kStreamPiece == 0) {
        return count;
    } else {
        const size_t align = store < kStreamPiece ? store : kStreamPiece;
        const auto at = reinterpret_cast<uintptr_t>(out);
        if (at % unit != 0) return count;
        const size_t lead = (align - at % align) % align / unit;
        return lead < count ? lead : count;
    }
}

template <class V>
void downmix_vector(const uint8_t* data, size_t frames, size_t channels, float* out) {
    constexpr size_t W = kLanes<V>;
    using I16 = Ints<V, int16_t>;
    using I32 = Ints<V, int32_t>;
    size_t f = 0;
    // Every step of the scalar arithmetic is exact for one or two channels
    // (0 + x; a sum of two int16 values, which float holds exactly; halving
    // it; scaling by a power of two), so fewer operations give its bytes:
    // the sum in integers, one conversion, one multiply.
    if (channels == 1) {
        for (; f + W <= frames; f += W) {
            I16 s;
            std::memcpy(&s, data + 2 * f, sizeof s);
            store(out + f, __builtin_convertvector(s, V) * kScale);
        }
    } else if (channels == 2) {
        // One frame is one 32-bit word: the sign-extended low half is the
        // first channel, the high half the second.
        for (; f + W <= frames; f += W) {
            I32 pair;
            std::memcpy(&pair, data + 4 * f, sizeof pair);
            const I32 sum = ((pair << 16) >> 16) + (pair >> 16);
            store(out + f, __builtin_convertvector(sum, V) * (0.5f * kScale));
        }
    }
    if (f < frames) downmix_scalar(data + 2 * channels * f, frames - f, channels, out + f);
}

// The same rounding as encode_one in fewer operations: after clamping, add
// the largest float below one half, with the sign of c, and truncate. A
// fraction of exactly one half still carries to the next integer (the sum
// rounds up to it), while the largest fraction below one half cannot (adding
// 0.5 itself would round 0.49999997 up to 1). Checked against encode_one on
// every float. NaN lanes, whatever they compute, end as 0.
template <class V>
inline Ints<V, int32_t> encode_lanes(V v) {
    using I32 = Ints<V, int32_t>;
    const V t = v * 32768.0f;
    const I32 nan = t != t;
    V c = t >= 32767.0f ? V{} + 32767.0f : t;
    c = c <= -32768.0f ? V{} - 32768.0f : c;
    const I32 sign = std::bit_cast<I32>(c) & static_cast<int32_t>(0x80000000u);
    const V half = std::bit_cast<V>(std::bit_cast<I32>(V{} + 0x1.fffffep-2f) | sign);
    const I32 r = __builtin_convertvector(c + half, I32);
    return nan ? I32{} : r;
}

// Stream: the same bytes with non-temporal stores (see store_stream); the
// samples before the first aligned store are encoded one by one.
template <class V, bool Stream = false>
void encode_i16_vector(const float* samples, size_t count, size_t channels, uint8_t* out) {
    constexpr size_t W = kLanes<V>;
    using I16 = Ints<V, int16_t>;
    using I32 = Ints<V, int32_t>;
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (channels == 1 || channels == 2) {
            if constexpr (Stream) {
                i = stream_lead(out, 2 * channels, 2 * channels * W, count);
                encode_i16_scalar(samples, i, channels, out);
            }
            const auto put = [&](uint8_t* at, const auto& v) {
                if constexpr (Stream) {
                    store_stream(at, v);
                } else {
                    std::memcpy(at, &v, sizeof v);
                }
            };
            if (channels == 1) {
                for (; i + W <= count; i += W) {
                    put(out + 2 * i, __builtin_convertvector(encode_lanes(load<V>(samples + i)), I16));
                }
            } else {
                // Both copies of a sample at once: its 16 bits in each half
                // of a 32-bit word.
                for (; i + W <= count; i += W) {
                    const I32 r = encode_lanes(load<V>(samples + i)) & 0xffff;
                    put(out + 4 * i, r | (r << 16));
                }
            }
            if constexpr (Stream) stream_fence();
        }
    }
    encode_i16_scalar(samples + i, count - i, channels, out + 2 * channels * i);
}

template <class V, bool Stream = false>
void encode_f32_vector(const float* samples, size_t count, size_t channels, uint8_t* out) {
    constexpr size_t W = kLanes<V>;
    using U32 = Ints<V, uint32_t>;
    using U64 = Ints<V, uint64_t>;
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (channels == 1 && !Stream) {
            std::memcpy(out, samples, 4 * count);
            return;
        }
        if (channels == 1 || channels == 2) {
            if constexpr (Stream) {
                i = stream_lead(out, 4 * channels, 4 * channels * W, count);
                encode_f32_scalar(samples, i, channels, out);
            }
            for (; i + W <= count; i += W) {
                U32 bits;
                std::memcpy(&bits, samples + i, sizeof bits);
                if (channels == 1) {
                    store_stream(out + 4 * i, bits);
                    continue;
                }
                const U64 wide = __builtin_convertvector(bits, U64);
                const U64 both = wide | (wide << 32);
                if constexpr (Stream) {
                    store_stream(out + 8 * i, both);
                } else {
                    std::memcpy(out + 8 * i, &both, sizeof both);
                }
            }
            if constexpr (Stream) stream_fence();
        }
    }
    encode_f32_scalar(samples + i, count - i, channels, out + 4 * channels * i);
}

// The table of one instruction set.
// DecimateChains and DecimateLoaded: the lane-shift decimation kernel's
// chains and how many of them load (zero chains: not used on this path);
// ShiftingLoaded: how many load in its second form (zero: none).
template <class V, int SamePhaseChains, int WindowChains2 = SamePhaseChains, int WindowChains3 = SamePhaseChains,
          int DecimateChains = 0, int DecimateLoaded = 0, int ShiftingLoaded = 0>
constexpr KernelSet make_kernel_set(Path path, const char* name) {
    KernelSet set{};
    set.path = path;
    set.name = name;
    set.lanes = static_cast<unsigned>(kLanes<V>);
    set.same_phase = &same_phase<V, SamePhaseChains>;
    set.same_window = &same_window<V, SamePhaseChains, WindowChains2, WindowChains3>;
    set.decimate = &decimate<V, SamePhaseChains, DecimateChains, DecimateLoaded>;
    if constexpr (ShiftingLoaded > 0) {
        set.decimate_shifting = &decimate<V, SamePhaseChains, DecimateChains, ShiftingLoaded>;
    }
    set.spread = &spread<V>;
    set.deinterleave = &deinterleave;
    if constexpr (std::is_same_v<V, float>) {
        set.interleave = &interleave;
        set.pair = &pair;
        set.downmix = &downmix_scalar;
        set.encode_i16 = set.encode_i16_stream = &encode_i16_scalar;
        set.encode_f32 = set.encode_f32_stream = &encode_f32_scalar;
    } else {
        set.interleave = &interleave_vector<V>;
        set.pair = &pair_vector<V>;
        set.downmix = &downmix_vector<V>;
        set.encode_i16 = &encode_i16_vector<V>;
        set.encode_f32 = &encode_f32_vector<V>;
        set.encode_i16_stream = &encode_i16_vector<V, kStreamPiece != 0>;
        set.encode_f32_stream = &encode_f32_vector<V, kStreamPiece != 0>;
    }
    return set;
}

}  // namespace
}  // namespace pcmflux::kernels
