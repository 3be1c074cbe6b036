#include "design.hpp"

#include "../memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <stdlib.h>  // posix_memalign

namespace pcmflux {

namespace {

constexpr size_t kPage = 4096;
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
// posix_memalign rather than std::aligned_alloc: macOS has the latter only
// from 10.15, and wheels for it are built for older releases. Both are freed
// with std::free.
void* own_pages(uint64_t bytes) {
    void* pages = nullptr;
    if (posix_memalign(&pages, kPage, static_cast<size_t>((bytes + kPage - 1) / kPage * kPage)) != 0) return nullptr;
    return pages;
}

}  // namespace

CoefficientTable::~CoefficientTable() {
    if (lane_form != coeffs) std::free(lane_form);
    std::free(coeffs);
}

namespace {

// Beyond this a ratio's lane-major form costs more memory than it is worth;
// such ratios (rates with tens of thousands of phases) run on the scalar
// kernels instead.
constexpr uint64_t kLaneFormLimit = uint64_t{32} << 20;  // bytes

// Adds the lane-major form to a finished table where it applies. Failing to
// allocate it only costs speed, so that is not an error.
void add_lane_form(CoefficientTable& table, unsigned lanes, unsigned parts) {
    table.lanes = 1;
    table.lane_parts = 1;
    table.lane_form = table.coeffs;
    table.lane_classes = 0;
    table.lane_steps = table.taps;
    table.lane_span = table.lane_lead = table.lane_reach = table.part_offset = 0;
    const uint64_t up = table.phases, down = table.down, taps = table.taps, W = lanes;
    // Pure decimation and interpolation put same-phase outputs in lanes
    // instead, and need no form of their own.
    if (W <= 1 || up < 2 || down < 2) return;
    const uint64_t G = parts == 2 && W >= 4 && W % 2 == 0 ? 2 : 1, L = W / G;
    const uint64_t span = (up - 1 + (W - 1) * down) / up;  // largest lane offset, at p = up - 1
    // Part g reads from g * offset inputs past part 0: no further than its
    // first lane's window end at the earliest phase, so that a lane's first
    // tap is never before row 0. The rows before lane 0's window end are
    // the most any lane's window end lies past its part's input.
    const uint64_t offset = G == 1 ? 0 : L * down / up;
    uint64_t lead = 0;
    for (uint64_t g = 0; g < G; ++g) lead = std::max(lead, (up - 1 + (g * L + L - 1) * down) / up - g * offset);
    const uint64_t steps = taps + lead;
    // Blocks start at whole block widths from the start of a stream, W *
    // down grid steps apart, so a stream's blocks start at only `classes`
    // phases, the same for every stream of the ratio: the form holds their
    // matrices alone, in the order the blocks take them.
    const uint64_t advance = W * down % up;
    const uint64_t classes = block_period(up, down, W);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(classes * W * sizeof(float), steps, &bytes) || bytes > kLaneFormLimit ||
        !fits_in_memory(bytes)) {
        return;
    }
    auto* form = static_cast<float*>(own_pages(bytes));
    if (form == nullptr) return;
    std::memset(form, 0, static_cast<size_t>(bytes));
    for (uint64_t c = 0; c < classes; ++c) {
        // Output m of a stream sits at grid phase ((m + 1) * down - 1) % up;
        // class c's blocks start with output c * W (modulo the period).
        const uint64_t p = (c * advance + down - 1) % up;
        float* matrix = form + c * steps * W;
        for (uint64_t k = 0; k < W; ++k) {
            const uint64_t g = k / L, position = p + k * down;
            const uint64_t first = lead + g * offset - position / up;  // row of this lane's tap 0
            const uint64_t at = (k % L) * G + g;                        // register position
            const float* phase = table.phase(static_cast<size_t>(position % up));
            for (uint64_t j = 0; j < taps; ++j) matrix[(first + j) * W + at] = phase[j];
        }
    }
    table.lanes = lanes;
    table.lane_parts = static_cast<unsigned>(G);
    table.lane_form = form;
    table.lane_classes = static_cast<size_t>(classes);
    table.lane_steps = static_cast<size_t>(steps);
    table.lane_span = static_cast<size_t>(span);
    table.lane_lead = static_cast<size_t>(lead);
    table.lane_reach = static_cast<size_t>(lead + (G - 1) * offset);
    table.part_offset = static_cast<size_t>(offset);
}

}  // namespace

SharedTable design_table(uint32_t up, uint32_t down, unsigned lanes, unsigned parts) {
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
        bytes > SIZE_MAX - kPage || !fits_in_memory(bytes)) {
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
    add_lane_form(*table, lanes, parts);
    return table;
}

}  // namespace pcmflux
