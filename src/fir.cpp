#include "fir.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pcmflux {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr size_t kPage = 4096;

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

}  // namespace

CoefficientTable::~CoefficientTable() { std::free(coeffs); }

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
    const size_t block = static_cast<size_t>((bytes + kPage - 1) / kPage * kPage);

    auto table = std::make_shared<CoefficientTable>();
    table->coeffs = static_cast<float*>(std::aligned_alloc(kPage, block));
    if (table->coeffs == nullptr) throw std::bad_alloc();
    table->up = up;
    table->down = down;
    table->phases = L;
    table->taps = taps;
    table->prototype_len = len;
    table->block_bytes = block;
    std::memset(table->coeffs, 0, block);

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
    return table;
}

Fir::Fir(SharedTable table, uint32_t up, uint32_t down)
    : table_(std::move(table)),
      up_(up == 0 ? 1 : up),
      down_(down == 0 ? 1 : down),
      taps_(table_->phases == 0 || table_->taps == 0 ? 1 : table_->taps),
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
    line = taps_ + n;
    // Pure decimation also splits the line into `down` interleaved streams.
    streams = up_ == 1 && down_ > 1 ? (line + down_ - 1) / down_ * down_ : 0;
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

// Eight outputs in the lanes of one vector. Element-wise float multiply and
// add are the same IEEE operations as the scalar ones, so lanes give the
// scalar results bit for bit on every instruction set; the clones only pick
// the widest registers the CPU has.
typedef float Lanes __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;

inline Lanes load_lanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Pure decimation: eight consecutive outputs share the one phase, and their
// windows are `down` apart. In the input split into `down` interleaved
// streams, the eight samples each tap needs are adjacent.
__attribute__((target_clones("avx2", "default"))) void decimate_block(const float* coeffs, size_t taps,
                                                                      const float* streams, size_t stride,
                                                                      size_t down, size_t newest, float* out) {
    Lanes y = {};
    size_t q = newest / down, r = newest % down;
    for (size_t j = 0; j < taps; ++j) {
        const Lanes product = coeffs[j] * load_lanes(streams + r * stride + q);
        y = y + product;
        if (r == 0) {
            r = down - 1;
            --q;
        } else {
            --r;
        }
    }
    std::memcpy(out, &y, sizeof y);
}

// Pure interpolation: eight consecutive inputs each yield one output of the
// same phase, with windows one sample apart.
__attribute__((target_clones("avx2", "default"))) void interpolate_block(const CoefficientTable& table,
                                                                         size_t taps, const float* newest,
                                                                         size_t up, float* out) {
    for (size_t p = 0; p < up; ++p) {
        const float* coeffs = table.phase(p);
        Lanes y = {};
        for (size_t j = 0; j < taps; ++j) {
            const Lanes product = coeffs[j] * load_lanes(newest - j);
            y = y + product;
        }
        for (size_t k = 0; k < kLanes; ++k) out[k * up + p] = y[k];
    }
}

}  // namespace

void Fir::process(float* line, size_t n, float* streams, float* out) {
    std::copy_n(history_.get(), taps_, line);
    if (up_ == 1 && down_ > 1) {
        process_decimating(line, n, streams, out);
    } else if (down_ == 1 && up_ > 1) {
        // Whole blocks of eight inputs in vector lanes; the accumulator is
        // zero between inputs at this ratio, so the rest continues as usual.
        const size_t blocks = n / kLanes;
        const float* input = line + taps_;
        for (size_t b = 0; b < blocks; ++b) {
            interpolate_block(*table_, taps_, input + b * kLanes, up_, out + b * kLanes * up_);
        }
        process_general(line, blocks * kLanes, n, out + blocks * kLanes * up_);
    } else {
        process_general(line, 0, n, out);
    }
    // The newest taps_ samples are the next call's history.
    std::copy_n(line + n, taps_, history_.get());
}

void Fir::process_decimating(const float* line, size_t n, float* streams, float* out) {
    const size_t down = down_;
    const size_t count = (acc_ + n) / down;
    const size_t first = taps_ + (down - 1 - acc_);  // line index of the first output's newest sample
    const float* coeffs = table_->phase(0);
    const size_t blocks = count / kLanes;
    if (blocks != 0) {
        const size_t total = taps_ + n;
        const size_t stride = (total + down - 1) / down;
        for (size_t r = 0; r < down; ++r) {
            float* stream = streams + r * stride;
            for (size_t t = 0, i = r; i < total; ++t, i += down) stream[t] = line[i];
        }
        for (size_t b = 0; b < blocks; ++b) {
            decimate_block(coeffs, taps_, streams, stride, down, first + b * kLanes * down, out + b * kLanes);
        }
    }
    for (size_t m = blocks * kLanes; m < count; ++m) {
        const float* newest = line + first + m * down;
        dot_batch<1>(&coeffs, &newest, taps_, out + m);
    }
    acc_ = (acc_ + n) % down;
}

void Fir::process_general(const float* line, size_t from, size_t n, float* out) {
    const CoefficientTable& table = *table_;
    const float* input = line + taps_;
    const uint64_t up = up_, down = down_;
    const size_t phases = table.phases;
    uint64_t acc = acc_;

    const float* coeffs[kBatch];
    const float* newest[kBatch];
    int pending = 0;
    for (size_t i = from; i < n; ++i) {
        acc += up;
        while (acc >= down) {
            acc -= down;
            // The output lies (up - 1 - acc) / up of an input period after
            // input i in the upsampled time grid, so that is its phase; this
            // keeps the outputs evenly spaced for every ratio.
            uint64_t phase = up - 1 - acc;
            if (phase >= phases) phase %= phases;
            coeffs[pending] = table.phase(static_cast<size_t>(phase));
            newest[pending] = input + i;
            if (++pending == kBatch) {
                dot_batch<kBatch>(coeffs, newest, taps_, out);
                out += kBatch;
                pending = 0;
            }
        }
    }
    for (int b = 0; b < pending; ++b) dot_batch<1>(coeffs + b, newest + b, taps_, out + b);
    acc_ = acc;
}

}  // namespace pcmflux
