// The engine on every kernel path, with no interpreter involved.
//
// Runs a fixed table of ratios, channel layouts, output types and ways of
// cutting the input into calls, from deterministic input, on every path this
// CPU offers, and requires every path to give the scalar path's bytes, every
// cutting to give the bytes of one call, and reset to give the bytes of a
// fresh converter. Prints one digest per case, so that builds on other
// compilers, machines and emulators can be compared with each other and with
// the Python module (tests/test_engine_native.py computes the same digests).
//
//   engine_test               every available path
//   engine_test --path avx2   only that path (beside the scalar reference)
//   engine_test --paths       the paths this build and CPU can run
//
// Before the table it checks, on every path, the two places where a platform
// could quietly differ: subnormal products (a CPU or runtime that flushes
// them to zero, as 32-bit Arm NEON does and as -ffast-math start-up code
// arranges on x86) and the conversion of special floats (NaN, infinities,
// halves, out-of-range values) to int16; the downmix of every int16 value;
// the encoders with non-temporal stores against the ordinary ones; pure
// decimation's kernel, whose vector form builds windows from the previous
// tap's instead of loading them; and that lane blocks in halves are built
// where asked for. Every case runs
// each vector path with lane blocks both whole and in halves, whichever of
// the two this CPU's vendor is tuned for.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "convert/converter.hpp"
#include "kernels/kernels.hpp"

using namespace pcmflux;

namespace {

struct Rates {
    uint32_t in, out;
};
struct Layout {
    uint16_t in, out;
};

constexpr Rates kRates[] = {
    {48000, 16000}, {44100, 16000}, {16000, 48000}, {44100, 48000}, {8000, 16000}, {44100, 8000},
    {48000, 44100}, {22050, 16000}, {16000, 44100}, {96000, 8000},  {8000, 48000}, {11025, 16000},
    {32000, 48000}, {7, 5},         {3, 1},         {1, 3},         {16000, 16000}, {48000, 11025},
};
constexpr Layout kLayouts[] = {{1, 1}, {2, 1}, {2, 2}, {3, 5}, {6, 2}};
constexpr const char* kDtypes[] = {"i16", "f32"};
enum Cutting { kWhole, k20ms, kRandom, kCuttings };
constexpr const char* kCuttingNames[] = {"whole", "20ms", "random"};

uint32_t mix(uint32_t h) {
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

uint32_t hash(uint32_t i, uint32_t seed) { return mix(i * 0x9E3779B1u + seed * 0x85EBCA77u); }

// A third of full-scale noise, a third of full-scale square wave (whose
// filtered edges overshoot and clip), a third of quiet noise.
std::vector<uint8_t> make_input(uint32_t frames, uint32_t channels, uint32_t seed) {
    std::vector<uint8_t> data(static_cast<size_t>(frames) * channels * 2);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < channels; ++c) {
            const uint32_t i = f * channels + c;
            int16_t v;
            if (3 * f < frames) {
                v = static_cast<int16_t>(hash(i, seed) >> 16);
            } else if (3 * f < 2 * frames) {
                v = (f / 37) % 2 ? 32767 : -32768;
            } else {
                v = static_cast<int16_t>(static_cast<int16_t>(hash(i, seed) >> 16) >> 4);
            }
            const auto u = static_cast<uint16_t>(v);
            data[2 * i] = static_cast<uint8_t>(u);
            data[2 * i + 1] = static_cast<uint8_t>(u >> 8);
        }
    }
    return data;
}

// Frames per call for each cutting; 0 ends the list.
std::vector<uint32_t> cuts(Cutting cutting, uint32_t frames, uint32_t in_rate, uint32_t seed) {
    std::vector<uint32_t> sizes;
    if (cutting == kWhole) return {frames};
    const uint32_t step = in_rate / 50 == 0 ? 1 : in_rate / 50;
    for (uint32_t done = 0, k = 0; done < frames; ++k) {
        uint32_t n = cutting == k20ms ? step : 1 + hash(k, seed + 7) % (2 * step);
        if (n > frames - done) n = frames - done;
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

// Sum of (word + index) * P^(index + 1) over the little-endian 64-bit words
// of the zero-padded bytes, modulo 2^64, mixed with the length: any change to
// one word changes it, and numpy computes the same in a few vector steps.
uint64_t digest(const std::vector<uint8_t>& bytes) {
    constexpr uint64_t P = 0x100000001B3ull;
    uint64_t sum = 0, power = 1;
    for (size_t i = 0; i * 8 < bytes.size(); ++i) {
        uint64_t word = 0;
        for (size_t b = 0; b < 8 && i * 8 + b < bytes.size(); ++b) word |= uint64_t{bytes[i * 8 + b]} << (8 * b);
        power *= P;
        sum += (word + i) * power;
    }
    return sum ^ bytes.size();
}

std::vector<uint8_t> run(const ConverterConfig& config, const kernels::KernelSet& path, const std::vector<uint8_t>& input,
                         const std::vector<uint32_t>& sizes, Converter* reuse = nullptr, unsigned lane_parts = 1) {
    Converter fresh(config, path, lane_parts);
    Converter& conv = reuse != nullptr ? *reuse : fresh;
    std::vector<uint8_t> out;
    const size_t frame = 2 * config.in_channels;
    size_t at = 0;
    for (uint32_t n : sizes) {
        const size_t len = n * frame;
        uint64_t size = 0, working = 0;
        if (!conv.sizes(len, size, working)) throw std::runtime_error("unsizable");
        const size_t old = out.size();
        out.resize(old + size);
        const size_t written = conv.process(input.data() + at, len, out.data() + old, size);
        if (written != size) throw std::runtime_error("wrote a different count than sized");
        at += len;
    }
    return out;
}

// -- Special values -----------------------------------------------------------

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

// The int16 encoding worked out in double, where v * 32768 is exact: halves
// away from zero, clamped, NaN to 0.
int16_t expected_i16(float v) {
    const double t = static_cast<double>(v) * 32768.0;
    if (std::isnan(t)) return 0;
    if (t >= 32767.0) return 32767;
    if (t <= -32768.0) return -32768;
    const double r = std::floor(std::fabs(t) + 0.5);
    return static_cast<int16_t>(t < 0 ? -r : r);
}

const float kSpecials[] = {
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    from_bits(0x7f800001u) /* signalling NaN */, from_bits(0xffc12345u),
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    FLT_MAX, -FLT_MAX, 1e10f, -1e10f, 2.0f, -2.0f, 1.0f, -1.0f,
    32767.5f / 32768, -32768.5f / 32768, 32766.5f / 32768, -32767.5f / 32768,
    0.5f / 32768, -0.5f / 32768, 1.5f / 32768, -1.5f / 32768, 2.5f / 32768, -2.5f / 32768,
    std::nextafter(0.5f, 0.0f) / 32768, -std::nextafter(0.5f, 0.0f) / 32768,
    std::nextafter(1.5f, 2.0f) / 32768, -std::nextafter(1.5f, 2.0f) / 32768,
    0.0f, -0.0f, FLT_MIN, -FLT_MIN, from_bits(1u), from_bits(0x80000001u), 0.25f, -0.7f,
};

// Every path's int16 and float32 encoding of the special values, at several
// offsets so that each value passes through vector lanes and scalar tails, with
// the channel counts that have vector forms (1, 2) and one that has not (3).
int check_encoding(const std::vector<kernels::Path>& paths) {
    constexpr size_t n = sizeof kSpecials / sizeof kSpecials[0];
    int failures = 0;
    for (kernels::Path p : paths) {
        const kernels::KernelSet& set = kernels::kernel_set(p);
        for (size_t shift = 0; shift < 17; shift += 5) {
            std::vector<float> samples(shift + n + 3, 0.125f);
            for (size_t i = 0; i < n; ++i) samples[shift + i] = kSpecials[i];
            for (size_t channels = 1; channels <= 3; ++channels) {
                std::vector<uint8_t> i16(samples.size() * channels * 2), f32(samples.size() * channels * 4);
                set.encode_i16(samples.data(), samples.size(), channels, i16.data());
                set.encode_f32(samples.data(), samples.size(), channels, f32.data());
                for (size_t i = 0; i < samples.size(); ++i) {
                    const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
                    const auto want = static_cast<uint16_t>(expected_i16(samples[i]));
                    for (size_t c = 0; c < channels; ++c) {
                        const size_t at = i * channels + c;
                        const uint16_t got = static_cast<uint16_t>(i16[2 * at] | (i16[2 * at + 1] << 8));
                        const uint32_t got_bits = uint32_t{f32[4 * at]} | uint32_t{f32[4 * at + 1]} << 8 |
                                                  uint32_t{f32[4 * at + 2]} << 16 | uint32_t{f32[4 * at + 3]} << 24;
                        if (got != want || got_bits != bits) {
                            std::fprintf(stderr,
                                         "FAIL encoding on path %s: float bits %08x, %zu channel(s): int16 %04x "
                                         "(want %04x), float32 bits %08x\n",
                                         set.name, bits, channels, got, want, got_bits);
                            ++failures;
                        }
                    }
                }
            }
        }
    }
    return failures;
}

// Products and sums that are subnormal: 2^-126 / 2 + (4 k 2^-149) / 4 is
// exact only if subnormal inputs and results are kept. A path (or a
// floating-point environment left by something else in the process) that
// flushes them to zero gives other bits. The expected bits are integers: a
// subnormal's bit pattern counts units of 2^-149.
int check_subnormals(const std::vector<kernels::Path>& paths) {
    int failures = 0;
    volatile float smallest_normal = FLT_MIN, smallest_subnormal = from_bits(1u);
    if (smallest_normal * 0.5f == 0.0f || smallest_subnormal * 1.0f == 0.0f) {
        std::fprintf(stderr, "FAIL this process flushes subnormal floats to zero (FTZ or DAZ is set)\n");
        ++failures;
    }
    constexpr size_t count = 70;
    std::vector<float> first(count, FLT_MIN), second(count);
    std::vector<uint32_t> want(count);
    for (size_t q = 0; q < count; ++q) {
        second[q] = from_bits(static_cast<uint32_t>(4 * (q + 1)));
        want[q] = (1u << 22) + static_cast<uint32_t>(q + 1);
    }
    const float coeffs[] = {0.5f, 0.25f};
    const float* const windows[] = {first.data(), second.data()};
    for (kernels::Path p : paths) {
        const kernels::KernelSet& set = kernels::kernel_set(p);
        std::vector<float> out(count, -1.0f);
        set.same_phase(coeffs, 2, windows, count, out.data(), 1);
        for (size_t q = 0; q < count; ++q) {
            if (std::bit_cast<uint32_t>(out[q]) != want[q]) {
                std::fprintf(stderr, "FAIL subnormal products on path %s, output %zu: bits %08x, want %08x\n",
                             set.name, q, std::bit_cast<uint32_t>(out[q]), want[q]);
                ++failures;
                break;
            }
        }
    }
    return failures;
}

// The stream encoders (non-temporal stores, for large results) against the
// ordinary ones on every path: the special values and ordinary samples, from
// output addresses at every alignment they can meet (the stream form first
// encodes samples one by one up to an aligned address) and some they cannot
// (an odd address: no aligned store is possible, so none is streamed), and
// counts that end inside and after a vector.
int check_stream_encoding(const std::vector<kernels::Path>& paths) {
    constexpr size_t n = sizeof kSpecials / sizeof kSpecials[0];
    int failures = 0;
    for (kernels::Path p : paths) {
        const kernels::KernelSet& set = kernels::kernel_set(p);
        for (size_t count : {size_t{1}, size_t{17}, size_t{200}, size_t{261}}) {
            std::vector<float> samples(count);
            for (size_t i = 0; i < count; ++i) {
                samples[i] = i % 3 == 0 ? kSpecials[i / 3 % n]
                                        : static_cast<float>(static_cast<int32_t>(hash(static_cast<uint32_t>(i), 5))) *
                                              0x1p-31f;
            }
            for (size_t channels = 1; channels <= 3; ++channels) {
                for (size_t offset : {0, 1, 2, 4, 8, 12, 24, 40, 62}) {
                    for (int f32 = 0; f32 < 2; ++f32) {
                        const size_t bytes = count * channels * (f32 ? 4 : 2);
                        // 64-byte aligned storage, the output `offset` bytes in.
                        std::vector<uint64_t> want_store(bytes / 8 + 20), got_store(bytes / 8 + 20);
                        const auto align = [&](std::vector<uint64_t>& v) {
                            auto* base = reinterpret_cast<uint8_t*>(v.data());
                            return base + (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64 + offset;
                        };
                        uint8_t* want = align(want_store);
                        uint8_t* got = align(got_store);
                        (f32 ? set.encode_f32 : set.encode_i16)(samples.data(), count, channels, want);
                        (f32 ? set.encode_f32_stream : set.encode_i16_stream)(samples.data(), count, channels, got);
                        if (std::memcmp(want, got, bytes) != 0) {
                            std::fprintf(stderr, "FAIL stream encoding on path %s: %s, %zu samples, %zu channel(s), "
                                         "offset %zu\n", set.name, f32 ? "f32" : "i16", count, channels, offset);
                            ++failures;
                        }
                    }
                }
            }
        }
    }
    return failures;
}

// Pure decimation's kernel on every path against the scalar same_phase, over
// factors with and without a lane-shift form, tap counts that are shorter
// than, equal to and between multiples of the factor, and output counts that
// fill whole runs of chains, fall one short or spill one over.
int check_decimate(const std::vector<kernels::Path>& paths) {
    const kernels::KernelSet& reference = kernels::kernel_set(kernels::Path::scalar);
    int failures = 0;
    for (size_t down = 1; down <= 8; ++down) {
        for (size_t taps : {size_t{1}, down - 1, down, down + 1, 2 * down + 1, size_t{33}, size_t{97}}) {
            if (taps == 0) continue;
            for (size_t count : {0, 1, 15, 79, 80, 81, 161, 400}) {
                // The line split into `down` streams, as the stream filter
                // lays it out: input i at stream i % down, position i / down.
                const size_t length = taps + count * down, stride = length / down + 1;
                std::vector<float> streams(down * stride);
                for (size_t i = 0; i < streams.size(); ++i) {
                    streams[i] = static_cast<float>(static_cast<int32_t>(hash(static_cast<uint32_t>(i), 99))) * 0x1p-31f;
                }
                std::vector<float> coeffs(taps);
                for (size_t j = 0; j < taps; ++j) {
                    coeffs[j] = static_cast<float>(static_cast<int32_t>(hash(static_cast<uint32_t>(j), 7))) * 0x1p-33f;
                }
                std::vector<const float*> windows(taps);
                const size_t newest = taps - 1;
                for (size_t j = 0; j < taps; ++j) {
                    const size_t i = newest - j;
                    windows[j] = streams.data() + (i % down) * stride + i / down;
                }
                std::vector<float> want(count + 1, -1.0f);
                reference.same_phase(coeffs.data(), taps, windows.data(), count, want.data(), 1);
                for (kernels::Path p : paths) {
                    const kernels::KernelSet& set = kernels::kernel_set(p);
                    // Both forms, whichever this CPU's tuning runs.
                    for (kernels::DecimateKernel form : {set.decimate, set.decimate_shifting}) {
                        if (form == nullptr) continue;
                        std::vector<float> got(count + 1, -1.0f);
                        form(coeffs.data(), taps, windows.data(), down, count, got.data());
                        if (std::memcmp(got.data(), want.data(), sizeof(float) * got.size()) != 0) {
                            std::fprintf(stderr, "FAIL decimate%s on path %s: down %zu, %zu taps, %zu outputs\n",
                                         form == set.decimate ? "" : "_shifting", set.name, down, taps, count);
                            ++failures;
                        }
                    }
                }
            }
        }
    }
    return failures;
}

// Lane blocks in halves are what the cases run where they ask for them: a
// table that quietly fell back to whole blocks would pass every comparison
// while leaving the halves untested. The halves need fewer matrix rows.
int check_lane_parts(const std::vector<kernels::Path>& paths) {
    int failures = 0;
    for (kernels::Path p : paths) {
        const kernels::KernelSet& set = kernels::kernel_set(p);
        if (set.lanes < 4) continue;
        for (const Rates& rates : {Rates{44100, 16000}, Rates{44100, 8000}, Rates{7, 5}}) {
            const ConverterConfig config{rates.in, 1, rates.out, 1, "i16"};
            const Converter one(config, set, 1), two(config, set, 2);
            const CoefficientTable& whole = one.fir()->table();
            const CoefficientTable& halves = two.fir()->table();
            if (whole.lane_parts != 1 || halves.lane_parts != 2 || halves.lane_steps >= whole.lane_steps) {
                std::fprintf(stderr, "FAIL lane parts on path %s, %u to %u Hz: %u and %u part(s), %zu and %zu rows\n",
                             set.name, rates.in, rates.out, whole.lane_parts, halves.lane_parts, whole.lane_steps,
                             halves.lane_steps);
                ++failures;
            }
        }
    }
    return failures;
}

// Every path's downmix of one and two channels against the scalar one, over
// every int16 value in each channel (the vector forms sum in integers and
// scale once), at lengths that leave scalar tails.
int check_downmix(const std::vector<kernels::Path>& paths) {
    const kernels::KernelSet& reference = kernels::kernel_set(kernels::Path::scalar);
    constexpr uint32_t kValues = 65536, kFrames = kValues + 7;
    int failures = 0;
    for (size_t channels = 1; channels <= 2; ++channels) {
        std::vector<uint8_t> data(kFrames * channels * 2);
        for (uint32_t f = 0; f < kFrames; ++f) {
            // Channel 0 takes every value in turn; channel 1 a permutation of
            // them, so that the extremes meet each other and everything else.
            const uint16_t values[2] = {static_cast<uint16_t>(f), static_cast<uint16_t>(f * 40503u + 32768u)};
            for (size_t c = 0; c < channels; ++c) {
                data[(f * channels + c) * 2] = static_cast<uint8_t>(values[c]);
                data[(f * channels + c) * 2 + 1] = static_cast<uint8_t>(values[c] >> 8);
            }
        }
        std::vector<float> want(kFrames), got(kFrames);
        reference.downmix(data.data(), kFrames, channels, want.data());
        for (kernels::Path p : paths) {
            const kernels::KernelSet& set = kernels::kernel_set(p);
            set.downmix(data.data(), kFrames, channels, got.data());
            for (uint32_t f = 0; f < kFrames; ++f) {
                if (std::memcmp(&want[f], &got[f], sizeof(float)) != 0) {
                    std::fprintf(stderr, "FAIL downmix on path %s, %zu channel(s), frame %u: %a, want %a\n", set.name,
                                 channels, f, static_cast<double>(got[f]), static_cast<double>(want[f]));
                    ++failures;
                    break;
                }
            }
        }
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<kernels::Path> paths;
    if (argc == 2 && std::strcmp(argv[1], "--paths") == 0) {
        for (kernels::Path p : kernels::kAllPaths) {
            if (kernels::available(p)) std::printf("%s\n", kernels::path_name(p));
        }
        return 0;
    }
    for (kernels::Path p : kernels::kAllPaths) {
        const bool wanted = argc < 3 || std::strcmp(argv[1], "--path") != 0 || std::strcmp(argv[2], kernels::path_name(p)) == 0;
        if (!wanted) continue;
        if (kernels::available(p)) {
            paths.push_back(p);
        } else {
            std::fprintf(stderr, "skipped path %s: not built for this architecture or not supported by this CPU\n",
                         kernels::path_name(p));
        }
    }
    if (paths.empty()) {
        std::fprintf(stderr, "no requested path is available\n");
        return 2;
    }
    std::fprintf(stderr, "active path: %s\n", kernels::active().name);

    const kernels::KernelSet& reference = kernels::kernel_set(kernels::Path::scalar);
    int failures = check_encoding(paths) + check_stream_encoding(paths) + check_subnormals(paths) +
                   check_decimate(paths) + check_lane_parts(paths) + check_downmix(paths), cases = 0;
    uint32_t seed = 1;
    for (const Rates& rates : kRates) {
        // About a third of a second, and always enough for many outputs.
        const uint32_t frames = rates.in >= 1000 ? rates.in / 3 : 3000;
        for (const Layout& layout : kLayouts) {
            const std::vector<uint8_t> input = make_input(frames, layout.in, seed);
            for (const char* dtype : kDtypes) {
                const ConverterConfig config{rates.in, layout.in, rates.out, layout.out, dtype};
                const std::vector<uint8_t> whole = run(config, reference, input, {frames});
                for (int c = 0; c < kCuttings; ++c) {
                    const auto cutting = static_cast<Cutting>(c);
                    const std::vector<uint32_t> sizes = cuts(cutting, frames, rates.in, seed);
                    const std::vector<uint8_t> expected = run(config, reference, input, sizes);
                    char name[160];
                    std::snprintf(name, sizeof name, "%u %u %u %u %s %s %u %u", rates.in, layout.in, rates.out,
                                  layout.out, dtype, kCuttingNames[c], frames, seed);
                    ++cases;
                    if (expected != whole) {
                        std::fprintf(stderr, "FAIL %s: cutting changes the output on the scalar path\n", name);
                        ++failures;
                    }
                    for (kernels::Path p : paths) {
                        const kernels::KernelSet& set = kernels::kernel_set(p);
                        // Lane blocks both whole and in halves, whichever
                        // this CPU is tuned for: the other runs elsewhere.
                        for (unsigned parts : {1u, 2u}) {
                            if (parts == 2 && set.lanes < 4) continue;
                            if (run(config, set, input, sizes, nullptr, parts) != expected) {
                                std::fprintf(stderr, "FAIL %s: path %s, lane blocks in %u part(s), differs from "
                                             "scalar\n", name, set.name, parts);
                                ++failures;
                            }
                            if (c == kRandom) {
                                // Reset mid-stream gives a fresh converter's bytes.
                                Converter conv(config, set, parts);
                                run(config, set, input, {frames / 2}, &conv);
                                conv.reset();
                                if (run(config, set, input, sizes, &conv) != expected) {
                                    std::fprintf(stderr, "FAIL %s: path %s, lane blocks in %u part(s), after reset "
                                                 "differs\n", name, set.name, parts);
                                    ++failures;
                                }
                            }
                        }
                    }
                    std::printf("%s %016llx\n", name, static_cast<unsigned long long>(digest(expected)));
                }
            }
            ++seed;
        }
    }
    std::fprintf(stderr, "%d cases on %zu path(s), %d failure(s)\n", cases, paths.size(), failures);
    return failures == 0 ? 0 : 1;
}
