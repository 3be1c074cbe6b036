#include "fir.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pcmflux {

namespace {

constexpr size_t kLaneCount = 8;
constexpr size_t kPage = 4096;
constexpr uint64_t kSliceInputs = 4096;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Tap n of the windowed-sinc prototype of order N (centre C, k = 1 / R).
// Every operation is a double operation in exactly this order, so the taps
// are the same on every machine whose C library gives the same sin and cos.
double prototype_tap(uint64_t n, uint64_t N, uint64_t C, double k) {
    const double x = static_cast<double>(static_cast<int64_t>(n) - static_cast<int64_t>(C)) * k;
    const double s = std::fabs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    const double ideal = s * k;
    const double t = static_cast<double>(n) * kTwoPi / static_cast<double>(N);
    const double w = 0.35875 + (-0.48829) * std::cos(t) + 0.14128 * std::cos(2 * t) +
                     (-0.01168) * std::cos(3.0 * t);
    return w * ideal;
}

// Memory of its own pages for `bytes` (rounded up to whole pages), so that
// nothing written after a table is built shares a page with its taps.
// Null when it cannot be had; `bytes` must leave room for the rounding.
void* own_pages(uint64_t bytes) {
    return std::aligned_alloc(kPage, static_cast<size_t>((bytes + kPage - 1) / kPage * kPage));
}

}  // namespace

CoefficientTable::~CoefficientTable() {
    std::free(coeffs);
    std::free(lane_coeffs);
}

namespace {

constexpr uint64_t kLaneFormLimit = uint64_t{16} << 20;  // bytes

// Adds the consecutive-output form to a finished table where it applies.
// Failing to allocate it only costs speed, so that is not an error.
void add_lane_form(CoefficientTable& table) {
    const uint64_t up = table.phases, down = table.down, taps = table.taps;
    if (up < 2 || down < 2) return;
    const uint64_t span = (up - 1 + (kLaneCount - 1) * down) / up;  // largest lane offset, at p = up - 1
    if (span >= kLineSlack) return;
    const uint64_t coeff_bytes = up * taps * kLaneCount * sizeof(float);
    const uint64_t offset_bytes = up * kLaneCount * sizeof(int32_t);
    if (coeff_bytes + offset_bytes > kLaneFormLimit) return;
    auto* memory = static_cast<float*>(own_pages(coeff_bytes + offset_bytes));
    if (memory == nullptr) return;
    auto* offsets = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(memory) + coeff_bytes);
    for (uint64_t p = 0; p < up; ++p) {
        for (uint64_t k = 0; k < kLaneCount; ++k) {
            const uint64_t position = p + k * down;
            offsets[p * kLaneCount + k] = static_cast<int32_t>(position / up);
            const float* phase = table.phase(static_cast<size_t>(position % up));
            for (uint64_t j = 0; j < taps; ++j) memory[(p * taps + j) * kLaneCount + k] = phase[j];
        }
    }
    table.lane_coeffs = memory;
    table.lane_offsets = offsets;
    table.lane_windows = static_cast<uint32_t>(span / kLaneCount + 1);
}

}  // namespace

SharedTable design_table(uint32_t up, uint32_t down) {
    const uint64_t L = up == 0 ? 1 : up;
    const uint64_t R = std::max<uint64_t>(L, down);
    const uint64_t N = 32 * R;  // R < 2^32, so no overflow
    const uint64_t C = N / 2;
    const uint64_t len = N + 1;
    const uint64_t taps = (len + L - 1) / L;
    const double k = (0.5 / static_cast<double>(R)) * 2;

    // Size everything before computing anything: a ratio whose table cannot
    // be held fails at once instead of after minutes of trigonometry.
    uint64_t floats = 0, bytes = 0;
    if (__builtin_mul_overflow(L, taps, &floats) || __builtin_mul_overflow(floats, sizeof(float), &bytes) ||
        !fits_in_memory(bytes) || bytes > SIZE_MAX - kPage) {
        throw std::bad_alloc();
    }
    auto table = std::make_shared<CoefficientTable>();
    table->coeffs = static_cast<float*>(own_pages(bytes));
    if (table->coeffs == nullptr) throw std::bad_alloc();
    table->up = up;
    table->down = down;
    table->phases = L;
    table->taps = taps;
    table->prototype_len = len;
    std::memset(table->coeffs, 0, static_cast<size_t>(bytes));

    // Phase p holds prototype taps p, p + L, p + 2L, ...; each is rounded to
    // float when it is placed, then the phase is scaled to unit DC gain with
    // the sum taken in double over the float taps.
    for (uint64_t p = 0; p < L; ++p) {
        float* phase = table->coeffs + p * taps;
        const size_t count = table->phase_length(p);
        for (size_t j = 0; j < count; ++j) {
            phase[j] = static_cast<float>(prototype_tap(p + j * L, N, C, k));
        }
        double sum = -0.0;
        for (size_t j = 0; j < count; ++j) sum += static_cast<double>(phase[j]);
        if (count != 0 && std::fabs(sum) > 1e-12) {
            for (size_t j = 0; j < count; ++j) {
                phase[j] = static_cast<float>(static_cast<double>(phase[j]) / sum);
            }
        }
    }
    add_lane_form(*table);
    return table;
}

Fir::Fir(SharedTable table, uint32_t up, uint32_t down)
    : table_(std::move(table)),
      up_(up == 0 ? 1 : up),
      down_(down == 0 ? 1 : down),
      taps_(table_->phases == 0 || table_->taps == 0 ? 1 : table_->taps),
      consecutive_lanes_(table_->lane_coeffs != nullptr && table_->phases == up_ && table_->down == down_),
      history_(new float[taps_]) {
    reset();
}

void Fir::reset() {
    std::fill_n(history_.get(), taps_, 0.0f);
    acc_ = 0;
}

bool Fir::output_count(uint64_t n, uint64_t& count) const {
    uint64_t grown = 0, total = 0;
    if (__builtin_mul_overflow(n, up_, &grown) || __builtin_add_overflow(grown, acc_, &total)) return false;
    count = total / down_;
    return true;
}

bool Fir::workspace(size_t n, size_t& line, size_t& streams) const {
    if (n > SIZE_MAX / sizeof(float) / 2 - taps_ - down_) return false;
    const size_t length = taps_ + n;
    line = length + kLineSlack;
    uint64_t count = 0;
    if (!output_count(n, count)) return false;
    // Lane blocks read the line split into `down` interleaved streams.
    streams = down_ > 1 && !consecutive_lanes_ && count / kLaneCount >= up_
                  ? (length + down_ - 1) / down_ * down_
                  : 0;
    return true;
}

namespace {

// B outputs at once, each its own chain of separate float multiplies and
// adds over the taps in ascending order. The chains are independent, so the
// adds of one output overlap with those of the others instead of waiting on
// each other's latency; every output is still bit-identical to computing it
// alone.
template <int B>
inline void dot_batch(const float* const* coeffs, const float* const* newest, size_t taps, float* out) {
    float y[B];
    for (int b = 0; b < B; ++b) y[b] = 0.0f;
    for (size_t j = 0; j < taps; ++j) {
        const ptrdiff_t back = -static_cast<ptrdiff_t>(j);
        for (int b = 0; b < B; ++b) {
            const float product = coeffs[b][j] * newest[b][back];
            y[b] = y[b] + product;
        }
    }
    for (int b = 0; b < B; ++b) out[b] = y[b];
}

constexpr int kBatch = 8;

// kLaneCount outputs in the lanes of one vector. Element-wise float multiply
// and add are the same IEEE operations as the scalar ones, so lanes give the
// scalar results bit for bit on every instruction set; the clones only pick
// the widest registers the CPU has.
typedef float Lanes __attribute__((vector_size(kLaneCount * sizeof(float))));

inline Lanes load_lanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Outputs m, m + up, m + 2 up, ... share one phase, and their newest inputs
// lie `down` apart. In the line split into `down` interleaved streams
// (stream r holds inputs r, r + down, ...), the samples that one tap needs
// for all lanes are adjacent, so each tap is one broadcast coefficient, one
// vector load, one multiply and one add for kLaneCount outputs.
__attribute__((target_clones("avx2", "default"))) void lanes_block(const float* coeffs, size_t taps,
                                                                   const float* streams, size_t stride,
                                                                   size_t down, size_t newest, float* out,
                                                                   size_t out_stride) {
    Lanes y = {};
    size_t r = newest % down;
    const float* p = streams + r * stride + newest / down;
    // One input further back is the previous stream, or from stream 0 the
    // last stream one position earlier.
    const ptrdiff_t back = static_cast<ptrdiff_t>(stride);
    const ptrdiff_t wrap = static_cast<ptrdiff_t>((down - 1) * stride) - 1;
    for (size_t j = 0; j < taps; ++j) {
        const Lanes product = coeffs[j] * load_lanes(p);
        y = y + product;
        if (r == 0) {
            r = down - 1;
            p += wrap;
        } else {
            --r;
            p -= back;
        }
    }
    for (size_t k = 0; k < kLaneCount; ++k) out[k * out_stride] = y[k];
}

// The same for down == 1: the lanes' windows are adjacent runs of the line.
__attribute__((target_clones("avx2", "default"))) void lanes_block_adjacent(const float* coeffs, size_t taps,
                                                                            const float* newest, float* out,
                                                                            size_t out_stride) {
    Lanes y = {};
    for (size_t j = 0; j < taps; ++j) {
        const Lanes product = coeffs[j] * load_lanes(newest - j);
        y = y + product;
    }
    for (size_t k = 0; k < kLaneCount; ++k) out[k * out_stride] = y[k];
}

typedef int32_t LaneIndex __attribute__((vector_size(kLaneCount * sizeof(int32_t))));

// Eight consecutive outputs of a ratio that is neither pure decimation nor
// pure interpolation: their phases differ, so the table's lane form supplies
// the eight taps of each step as one vector, and their windows end within a
// few inputs of each other, so the eight samples of each step are picked out
// of one to three adjacent vector loads.
template <int Windows>
inline Lanes consecutive_lanes(const float* coeffs, size_t taps, LaneIndex at, const float* newest) {
    Lanes y = {};
    for (size_t j = 0; j < taps; ++j) {
        const float* base = newest - j;
        Lanes samples;
        if constexpr (Windows == 1) {
            samples = __builtin_shuffle(load_lanes(base), at);
        } else if constexpr (Windows == 2) {
            samples = __builtin_shuffle(load_lanes(base), load_lanes(base + kLaneCount), at);
        } else {
            const Lanes low = __builtin_shuffle(load_lanes(base), load_lanes(base + kLaneCount), at & 15);
            const Lanes third = load_lanes(base + 2 * kLaneCount);
            const Lanes high = __builtin_shuffle(third, third, at & 7);
            samples = at >= 16 ? high : low;
        }
        const Lanes product = load_lanes(coeffs + j * kLaneCount) * samples;
        y = y + product;
    }
    return y;
}

__attribute__((target_clones("avx2", "default"))) void consecutive_block(const float* coeffs, size_t taps,
                                                                         const int32_t* offsets,
                                                                         unsigned windows, const float* newest,
                                                                         float* out) {
    LaneIndex at;
    std::memcpy(&at, offsets, sizeof at);
    Lanes y;
    if (windows == 1) {
        y = consecutive_lanes<1>(coeffs, taps, at, newest);
    } else if (windows == 2) {
        y = consecutive_lanes<2>(coeffs, taps, at, newest);
    } else {
        y = consecutive_lanes<3>(coeffs, taps, at, newest);
    }
    std::memcpy(out, &y, sizeof y);
}

}  // namespace

void Fir::process(float* line, size_t n, float* streams, float* out) {
    std::copy_n(history_.get(), taps_, line);
    const CoefficientTable& table = *table_;
    const uint64_t up = up_, down = down_, acc0 = acc_;
    const uint64_t total = acc0 + static_cast<uint64_t>(n) * up;  // fits: checked by output_count
    const uint64_t count = total / down;

    // Output m (0-based in this call) falls due at input i_m, the first
    // whose accumulator reaches (m + 1) * down, and leaves acc_m behind; its
    // phase is up - 1 - acc_m, its position in the upsampled time grid, which
    // keeps the outputs evenly spaced for every ratio.
    const auto due = [&](uint64_t m, uint64_t& input, uint64_t& phase) {
        const unsigned __int128 target = static_cast<unsigned __int128>(m + 1) * down - acc0;
        input = static_cast<uint64_t>((target + up - 1) / up - 1);
        const uint64_t acc = static_cast<uint64_t>(static_cast<unsigned __int128>(input + 1) * up - target);
        phase = up - 1 - acc;
    };

    // Whole groups of kLaneCount * up outputs go through vector lanes, one
    // phase at a time; the schedule repeats every up outputs, `down` inputs on.
    const uint64_t blocks = consecutive_lanes_ ? 0 : count / kLaneCount / up;
    uint64_t done = 0;
    if (blocks != 0) {
        const float* source = nullptr;
        size_t stride = 0;
        if (down > 1) {
            const size_t length = taps_ + n;
            stride = (length + down - 1) / down;
            for (size_t r = 0; r < down; ++r) {
                float* stream = streams + r * stride;
                for (size_t t = 0, i = r; i < length; ++t, i += down) stream[t] = line[i];
            }
            source = streams;
        }
        // Blocks are taken a slice at a time, all phases per slice, so the
        // inputs a slice reads stay in cache while every phase uses them.
        const uint64_t slice = std::max<uint64_t>(1, kSliceInputs / (kLaneCount * down));
        for (uint64_t first_block = 0; first_block < blocks; first_block += slice) {
            const uint64_t last_block = std::min(blocks, first_block + slice);
            for (uint64_t r = 0; r < up; ++r) {
                uint64_t input = 0, phase = 0;
                due(r, input, phase);
                const float* coeffs = table.phase(static_cast<size_t>(phase % table.phases));
                for (uint64_t b = first_block; b < last_block; ++b) {
                    const size_t newest = taps_ + input + b * kLaneCount * down;
                    float* first = out + r + b * kLaneCount * up;
                    if (down == 1) {
                        lanes_block_adjacent(coeffs, taps_, line + newest, first, up);
                    } else {
                        lanes_block(coeffs, taps_, source, stride, down, newest, first, up);
                    }
                }
            }
        }
        done = blocks * kLaneCount * up;
    }

    // The rest in order from output `done`: each next output's phase is
    // `down` further on (mod up), and its window ends (phase + down) / up
    // inputs later.
    if (done < count) {
        uint64_t input = 0, phase = 0;
        due(done, input, phase);
        size_t newest = taps_ + static_cast<size_t>(input);
        float* dst = out + done;
        uint64_t left = count - done;
        if (consecutive_lanes_) {
            // The batched loads may reach a little past the last input.
            std::fill_n(line + taps_ + n, kLineSlack, 0.0f);
            for (; left >= kLaneCount; left -= kLaneCount, dst += kLaneCount) {
                consecutive_block(table.lane_coeffs + phase * taps_ * kLaneCount, taps_,
                                  table.lane_offsets + phase * kLaneCount, table.lane_windows, line + newest, dst);
                const uint64_t position = phase + kLaneCount * down;
                newest += static_cast<size_t>(position / up);
                phase = position % up;
            }
        }
        const float* coeffs[kBatch];
        const float* windows[kBatch];
        int pending = 0;
        for (; left != 0; --left) {
            coeffs[pending] = table.phase(static_cast<size_t>(phase % table.phases));
            windows[pending] = line + newest;
            if (++pending == kBatch) {
                dot_batch<kBatch>(coeffs, windows, taps_, dst);
                dst += kBatch;
                pending = 0;
            }
            const uint64_t position = phase + down;
            newest += static_cast<size_t>(position / up);
            phase = position % up;
        }
        for (int b = 0; b < pending; ++b) dot_batch<1>(coeffs + b, windows + b, taps_, dst + b);
    }
    acc_ = total - count * down;

    // The newest taps_ samples are the next call's history.
    std::copy_n(line + n, taps_, history_.get());
}

}  // namespace pcmflux
