// Differential fuzzer of the engine (libFuzzer, built with ASan and UBSan).
//
// Each input chooses a conversion, a stream of samples and a way of cutting
// that stream into process() calls. The target then requires that:
// - every vector path this CPU can run gives the scalar path's bytes, for
//   the cut stream and for one call over it;
// - the cut stream gives the bytes of one call over the same frames (each
//   call ignores its own trailing partial frame, so the single call gets the
//   whole frames of every buffer, concatenated);
// - sizes() announces exactly what process() writes, and both agree with the
//   stream position: after n frames there are n * up / down outputs;
// - reset() mid-stream gives a fresh converter's bytes;
// - given less room than sizes() asks for, process() writes no further than
//   its capacity, and what it wrote is the start of the right output.
// Every input and output buffer is a heap allocation of exactly its size, so
// AddressSanitizer reports any access past either end.
//
// Input layout (tests/fuzz/make_corpus.py writes seeds in it; short inputs
// read zeros past their end):
//   0      rate family (low 3 bits) and first index (high 5 bits)
//   1      second index
//   2, 3   input and output channel selectors
//   4      bit 0: f32 output; bits 1-2: how samples are made from the payload
//   5, 6   frames wanted (little endian): under 1024 below 0xC000, under
//          4096 below 0xF000, else up to 12000; clamped to keep runs short
//   7      extra bytes after the last frame (a partial frame)
//   8      number of cut patterns, 0 .. 16; 0 means one call
//   9      buffers fed before the mid-stream reset
//   10     capacity check: which path, and how much room
//   11 ..  two bytes per cut pattern, little endian, then the payload
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "convert/converter.hpp"
#include "kernels/kernels.hpp"

using namespace pcmflux;

namespace {

// Rates a service meets; every ratio among them has a table of a few MB at
// most.
constexpr uint32_t kCommonRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
constexpr size_t kCommonCount = sizeof kCommonRates / sizeof kCommonRates[0];
// Small rates give short tables with every small up/down, odd ones included.
constexpr uint32_t kSmallRates = 32;

// Pairs at the edges of the filter's modes, used in either direction:
// decimation just inside and just past the longest window the same-phase
// kernels take (127:1 and 128:1), a long pure decimation and interpolation
// (192:1), megahertz input rates, and a coprime ratio whose lane-major form
// is too large to build, so every path computes it one output at a time.
struct Pair {
    uint32_t a, b;
};
constexpr Pair kEdgePairs[] = {
    {127000, 1000}, {128000, 1000}, {384000, 2000}, {192000, 8000}, {96000, 1000}, {705600, 8000},
    {1000000, 48000}, {176400, 48000}, {44100, 192000}, {48000, 47999}, {2822400, 44100}, {64, 63},
};
constexpr size_t kEdgeCount = sizeof kEdgePairs / sizeof kEdgePairs[0];

constexpr uint16_t kWideChannels[] = {9, 12, 16, 24, 32, 64, 255, 256, 1000, 65535};

// Bounds that keep one execution in the milliseconds under the sanitizers:
// 12 000 frames still cross the 4096-input slices of a call.
constexpr uint64_t kMaxFrames = 12000;
constexpr uint64_t kMaxInputBytes = 256 << 10;
constexpr uint64_t kMaxOutputs = 16000;
constexpr uint64_t kMaxOutputBytes = 2 << 20;
constexpr size_t kMaxCalls = 4096;

[[noreturn]] void fail(const char* what, const char* detail);

#define REQUIRE(cond, what, detail)            \
    do {                                       \
        if (!(cond)) fail((what), (detail));   \
    } while (0)

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t u16() {
        const uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    const uint8_t* rest() const { return data_; }
    size_t left() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

uint32_t gcd32(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

uint16_t channels_from(uint8_t selector) {
    if (selector < 240) return static_cast<uint16_t>(1 + selector % 8);
    return kWideChannels[(selector - 240) % (sizeof kWideChannels / sizeof kWideChannels[0])];
}

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// One test case, decoded from the input.
struct Case {
    std::string dtype;
    ConverterConfig config;
    uint64_t up = 1, down = 1;
    size_t frame_bytes = 0;
    size_t out_step = 0;
    std::vector<uint8_t> stream;
    std::vector<size_t> cuts;        // byte lengths of the calls, summing to stream.size()
    std::vector<uint8_t> effective;  // the whole frames of every call, concatenated
    size_t reset_after = 0;          // calls fed before the mid-stream reset
    uint8_t capacity = 0;
};

const Case* g_case = nullptr;  // for the failure report
const char* g_path = "";

void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "\nFUZZ FAILURE: %s (%s)\n", what, detail);
    if (g_case != nullptr) {
        const Case& c = *g_case;
        std::fprintf(stderr, "  path %s; %u Hz x%u -> %u Hz x%u %s (up %llu, down %llu); %zu stream bytes in %zu calls\n",
                     g_path, c.config.in_rate, c.config.in_channels, c.config.out_rate, c.config.out_channels,
                     c.dtype.c_str(), static_cast<unsigned long long>(c.up), static_cast<unsigned long long>(c.down),
                     c.stream.size(), c.cuts.size());
    }
    std::abort();
}

void pick_rates(uint8_t family_index, uint8_t second, uint32_t& in_rate, uint32_t& out_rate) {
    const unsigned family = family_index & 7;
    const unsigned first = family_index >> 3;
    if (family <= 4) {
        in_rate = kCommonRates[first % kCommonCount];
        out_rate = kCommonRates[second % kCommonCount];
    } else if (family <= 6) {
        in_rate = 1 + first % kSmallRates;
        out_rate = 1 + second % kSmallRates;
    } else {
        const Pair& pair = kEdgePairs[second % kEdgeCount];
        const bool reversed = (first & 1) != 0;
        in_rate = reversed ? pair.b : pair.a;
        out_rate = reversed ? pair.a : pair.b;
    }
}

// The payload, cycled, shaped into samples. Full-scale square waves make the
// filter overshoot, so the i16 encoder clamps; noise reaches every bit.
std::vector<uint8_t> make_stream(size_t bytes, unsigned mode, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> stream(bytes);
    if (bytes == 0) return stream;
    uint32_t seed = 0x9E3779B9u;
    for (size_t i = 0; i < length; ++i) seed = mix(seed ^ payload[i]);
    const auto at = [&](size_t i) -> uint8_t { return length == 0 ? 0 : payload[i % length]; };
    static constexpr int16_t kLevels[] = {-32768, 32767, 0, -1, 1, 16384, -16384, 12345};
    size_t held = 0, source = 0;
    int16_t level = 0;
    for (size_t i = 0; i < bytes; i += 2) {
        int16_t v = 0;
        switch (mode) {
            case 0:  // the payload's own bytes
                v = static_cast<int16_t>(at(i) | (at(i + 1) << 8));
                break;
            case 1:  // the payload whitened, so long streams do not repeat
                v = static_cast<int16_t>((at(i) | (at(i + 1) << 8)) ^ (mix(seed + static_cast<uint32_t>(i)) >> 16));
                break;
            case 2: {  // levels picked by the payload, extremes included
                const uint8_t b = at(i / 2);
                v = (b & 7) == 7 ? static_cast<int16_t>(b << 8 | b) : kLevels[b & 7];
                break;
            }
            default: {  // full-scale square waves, each half as long as a byte says
                if (held == 0) {
                    const uint8_t b = at(source++);
                    held = 1 + (b & 63);
                    level = (b & 64) != 0 ? int16_t{32767} : int16_t{-32768};
                }
                --held;
                v = level;
                break;
            }
        }
        const auto u = static_cast<uint16_t>(v);
        stream[i] = static_cast<uint8_t>(u);
        if (i + 1 < bytes) stream[i + 1] = static_cast<uint8_t>(u >> 8);
    }
    return stream;
}

void decode(const uint8_t* data, size_t size, Case& c) {
    Reader r(data, size);
    const uint8_t family_index = r.byte();
    const uint8_t second = r.byte();
    const uint8_t in_sel = r.byte();
    const uint8_t out_sel = r.byte();
    const uint8_t flags = r.byte();
    const uint16_t wanted = r.u16();
    const uint8_t tail = r.byte();
    const uint8_t patterns = r.byte() % 17;
    const uint8_t reset_sel = r.byte();
    c.capacity = r.byte();
    std::vector<uint16_t> pattern(patterns);
    for (uint16_t& p : pattern) p = r.u16();

    pick_rates(family_index, second, c.config.in_rate, c.config.out_rate);
    c.config.in_channels = channels_from(in_sel);
    c.config.out_channels = channels_from(out_sel);
    c.dtype = (flags & 1) != 0 ? "f32" : "i16";
    c.config.out_dtype = c.dtype;
    if (validation_error(c.config)) fail("a configuration built to be valid was refused", "validation_error");

    const uint32_t g = gcd32(c.config.in_rate, c.config.out_rate);
    c.up = c.config.out_rate / g;
    c.down = c.config.in_rate / g;
    c.frame_bytes = 2 * size_t{c.config.in_channels};
    c.out_step = size_t{c.config.out_channels} * ((flags & 1) != 0 ? 4 : 2);

    // Frames wanted: mostly under 1024, which keeps executions quick; up to
    // one slice now and then, and a few slices for the largest values.
    uint64_t frames = wanted < 0xC000   ? wanted % 1024
                      : wanted < 0xF000 ? wanted % 4096
                                        : std::min<uint64_t>(4096 + 2 * (wanted & 0xFFF), kMaxFrames);
    frames = std::min<uint64_t>(frames, kMaxInputBytes / c.frame_bytes);
    frames = std::min<uint64_t>(frames, kMaxOutputs * c.down / c.up);
    frames = std::min<uint64_t>(frames, kMaxOutputBytes / c.out_step * c.down / c.up);
    const size_t bytes = static_cast<size_t>(frames) * c.frame_bytes + tail % c.frame_bytes;
    c.stream = make_stream(bytes, (flags >> 1) & 3, r.rest(), r.left());

    // Calls: the patterns in turn until the stream is used up; whatever is
    // left after kMaxCalls goes in one last call.
    //   kind 0: n whole frames; 1: 0..7 whole frames; 2: n bytes, usually
    //   not whole frames; 3: an empty buffer or less than one frame.
    size_t done = 0;
    for (size_t k = 0; !pattern.empty() && done < bytes && c.cuts.size() + 1 < kMaxCalls; ++k) {
        const uint16_t p = pattern[k % pattern.size()];
        const unsigned n = p & 0x3FFF;
        size_t len = 0;
        switch (p >> 14) {
            case 0: len = n * c.frame_bytes; break;
            case 1: len = (n % 8) * c.frame_bytes; break;
            case 2: len = n; break;
            default: len = (n & 1) == 0 ? 0 : n % c.frame_bytes; break;
        }
        len = std::min(len, bytes - done);
        c.cuts.push_back(len);
        done += len;
    }
    if (done < bytes || c.cuts.empty()) c.cuts.push_back(bytes - done);

    size_t at = 0;
    for (size_t len : c.cuts) {
        const size_t whole = len / c.frame_bytes * c.frame_bytes;
        c.effective.insert(c.effective.end(), c.stream.begin() + at, c.stream.begin() + at + whole);
        at += len;
    }
    c.reset_after = reset_sel % (c.cuts.size() + 1);
}

// Outputs due after n frames of a stream: one per `down` steps of `up`.
uint64_t outputs_after(const Case& c, uint64_t frames) { return frames * c.up / c.down; }

// Feeds count calls with the given byte lengths, from data on, to a
// converter whose stream has taken `position` frames; appends what each
// call writes to out.
void feed(Converter& conv, const Case& c, const uint8_t* data, const size_t* lengths, size_t count, uint64_t& position,
          std::vector<uint8_t>& out) {
    for (size_t k = 0; k < count; ++k) {
        const size_t len = lengths[k];
        std::unique_ptr<uint8_t[]> in(new uint8_t[len]);
        if (len != 0) std::memcpy(in.get(), data, len);
        data += len;

        uint64_t sized = 0, working = 0;
        REQUIRE(conv.sizes(len, sized, working), "sizes() refused a small call", "sizes");
        const uint64_t frames = len / c.frame_bytes;
        const uint64_t due = outputs_after(c, position + frames) - outputs_after(c, position);
        REQUIRE(sized == due * c.out_step, "sizes() disagrees with the stream position", "sizes");
        position += frames;

        std::unique_ptr<uint8_t[]> buffer(new uint8_t[sized]);
        const size_t written = conv.process(in.get(), len, buffer.get(), static_cast<size_t>(sized));
        REQUIRE(written == sized, "process() wrote a different count than sizes() announced", "process");
        out.insert(out.end(), buffer.get(), buffer.get() + written);
    }
}

std::vector<uint8_t> run(const Case& c, const kernels::KernelSet& path, const std::vector<uint8_t>& data,
                         const std::vector<size_t>& lengths) {
    Converter conv(c.config, path);
    std::vector<uint8_t> out;
    uint64_t position = 0;
    feed(conv, c, data.data(), lengths.data(), lengths.size(), position, out);
    return out;
}

// Per path and filter mode: how often the fuzzer ran it, reported at exit
// so that a run shows which code it actually reached on this CPU.
enum Mode { kNoResample, kDecimate, kInterpolate, kLaneBlocks, kSingle, kModes };
constexpr const char* kModeNames[] = {"equal rates", "decimate", "interpolate", "lane blocks", "one per lane"};
unsigned long long g_runs[4][kModes];

// Mirrors the choice in the streaming filter; only for the report.
Mode mode_of(const Converter& conv, const kernels::KernelSet& path) {
    const Fir* fir = conv.fir();
    if (fir == nullptr) return kNoResample;
    const CoefficientTable& t = fir->table();
    if (fir->up() == 1 && fir->taps() <= 4096) return kDecimate;
    if (fir->down() == 1 && fir->taps() <= 4096) return kInterpolate;
    if (t.lanes == path.lanes && t.lanes > 1) return kLaneBlocks;
    return kSingle;
}

void report() {
    std::fprintf(stderr, "engine paths and filter modes run:\n");
    for (kernels::Path p : kernels::kAllPaths) {
        const unsigned i = static_cast<unsigned>(p);
        if (!kernels::available(p)) {
            std::fprintf(stderr, "  %-7s not available on this build or CPU\n", kernels::path_name(p));
            continue;
        }
        std::fprintf(stderr, "  %-7s", kernels::path_name(p));
        for (int m = 0; m < kModes; ++m) std::fprintf(stderr, " %s %llu;", kModeNames[m], g_runs[i][m]);
        std::fprintf(stderr, "\n");
    }
}

std::vector<const kernels::KernelSet*> g_paths;  // scalar first

void check(const Case& c) {
    const kernels::KernelSet& scalar = *g_paths[0];
    g_path = scalar.name;
    const std::vector<size_t> one_call{c.effective.size()};
    const std::vector<uint8_t> cut = run(c, scalar, c.stream, c.cuts);
    const std::vector<uint8_t> whole = run(c, scalar, c.effective, one_call);
    REQUIRE(cut == whole, "the cut stream differs from one call", "cutting");

    for (const kernels::KernelSet* path : g_paths) {
        g_path = path->name;
        if (path != &scalar) {
            REQUIRE(run(c, *path, c.stream, c.cuts) == cut, "a vector path differs from scalar", "cut stream");
            REQUIRE(run(c, *path, c.effective, one_call) == whole, "a vector path differs from scalar", "one call");
        }

        // Part of the stream, reset, then all of it: a fresh converter's bytes.
        Converter conv(c.config, *path);
        ++g_runs[static_cast<unsigned>(path->path)][mode_of(conv, *path)];
        std::vector<uint8_t> before, after;
        uint64_t position = 0;
        feed(conv, c, c.stream.data(), c.cuts.data(), c.reset_after, position, before);
        conv.reset();
        position = 0;
        feed(conv, c, c.stream.data(), c.cuts.data(), c.cuts.size(), position, after);
        REQUIRE(after == cut, "reset does not give a fresh converter's bytes", "reset");
    }

    // Too little room, on one path: process() must stay inside the buffer
    // (ASan watches its end) and what it writes must be the start of the
    // right output. 255 gives room to spare instead, which must go unused.
    const kernels::KernelSet& path = *g_paths[c.capacity % g_paths.size()];
    g_path = path.name;
    Converter conv(c.config, path);
    uint64_t sized = 0, working = 0;
    REQUIRE(conv.sizes(c.effective.size(), sized, working), "sizes() refused a small call", "capacity");
    const uint8_t share = c.capacity >> 2;
    const size_t room = share == 63 ? static_cast<size_t>(sized) + 64 : static_cast<size_t>(sized * share / 63);
    std::unique_ptr<uint8_t[]> in(new uint8_t[c.effective.size()]);
    if (!c.effective.empty()) std::memcpy(in.get(), c.effective.data(), c.effective.size());
    std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
    std::memset(out.get(), 0xA5, room);
    const size_t written = conv.process(in.get(), c.effective.size(), out.get(), room);
    REQUIRE(written <= room, "process() claims more bytes than its capacity", "capacity");
    REQUIRE(written % c.out_step == 0, "process() stopped inside an output frame", "capacity");
    REQUIRE(written <= whole.size() && (written == 0 || std::memcmp(out.get(), whole.data(), written) == 0),
            "a short output is not the start of the full one", "capacity");
    if (room >= sized) {
        REQUIRE(written == sized, "process() wrote less than sized with room enough", "capacity");
        for (size_t i = written; i < room; ++i) {
            REQUIRE(out[i] == 0xA5, "process() wrote past the bytes it returned", "capacity");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_paths.push_back(&kernels::kernel_set(kernels::Path::scalar));
    for (kernels::Path p : kernels::kAllPaths) {
        if (p != kernels::Path::scalar && kernels::available(p)) g_paths.push_back(&kernels::kernel_set(p));
    }
    std::fprintf(stderr, "fuzz_engine: comparing");
    for (const kernels::KernelSet* path : g_paths) std::fprintf(stderr, " %s", path->name);
    std::fprintf(stderr, "\n");
    std::atexit(report);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Case c;
    decode(data, size, c);
    g_case = &c;
    check(c);
    g_case = nullptr;
    return 0;
}
