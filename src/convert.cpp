#include "convert.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "quote.hpp"
#include "tables.hpp"

namespace pcmflux {

namespace {

inline float sample_at(const uint8_t* p) {
    return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))));
}

// Mean of each frame's channels, scaled so that -32768 is -1.0: the sum in
// float in channel order, then the division, then the scaling.
template <size_t Channels>
void downmix_fixed(const uint8_t* data, size_t frames, float* out) {
    const float divisor = static_cast<float>(Channels);
    for (size_t f = 0; f < frames; ++f, data += 2 * Channels) {
        float sum = 0.0f;
        for (size_t c = 0; c < Channels; ++c) sum = sum + sample_at(data + 2 * c);
        out[f] = sum / divisor * 3.0517578125e-05f;
    }
}

void downmix(const uint8_t* data, size_t frames, size_t channels, float* out) {
    switch (channels) {
        case 1: return downmix_fixed<1>(data, frames, out);
        case 2: return downmix_fixed<2>(data, frames, out);
        default: break;
    }
    const float divisor = static_cast<float>(channels);
    for (size_t f = 0; f < frames; ++f, data += 2 * channels) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum = sum + sample_at(data + 2 * c);
        out[f] = sum / divisor * 3.0517578125e-05f;
    }
}

// round(v * 32768) with halves away from zero, clamped to int16; NaN is 0.
// Clamping first is equivalent since both bounds are integers, and keeps
// the truncation below in range.
inline int16_t encode_i16(float v) {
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

void encode(const float* samples, size_t count, size_t channels, bool f32, uint8_t* out) {
    if (f32) {
        for (size_t i = 0; i < count; ++i) {
            for (size_t c = 0; c < channels; ++c, out += 4) store_f32(out, samples[i]);
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            const int16_t v = encode_i16(samples[i]);
            for (size_t c = 0; c < channels; ++c, out += 2) store_i16(out, v);
        }
    }
}

// Working space of the calls running on one thread. Many streams share a
// thread but a thread runs one call at a time, so keeping it per thread
// rather than per stream leaves an idle stream with nothing but its filter
// history. A one-off huge buffer does not pin its memory: anything above
// kKeepFloats is given back when the call ends.
class Workspace {
public:
    enum Slot { kLine, kStreams, kResampled, kSlots };

    float* get(Slot slot, size_t floats) {
        Buffer& buffer = buffers_[slot];
        if (floats > buffer.capacity) {
            buffer.data.reset();
            buffer.capacity = 0;
            buffer.data.reset(new float[floats]);
            buffer.capacity = floats;
        }
        return buffer.data.get();
    }

    void trim() {
        for (Buffer& buffer : buffers_) {
            if (buffer.capacity > kKeepFloats) {
                buffer.data.reset();
                buffer.capacity = 0;
            }
        }
    }

private:
    static constexpr size_t kKeepFloats = size_t{1} << 18;
    struct Buffer {
        std::unique_ptr<float[]> data;
        size_t capacity = 0;
    };
    Buffer buffers_[kSlots];
};

thread_local Workspace t_workspace;

struct TrimOnExit {
    Workspace& workspace;
    ~TrimOnExit() { workspace.trim(); }
};

}  // namespace

std::optional<std::string> validation_error(const ConverterConfig& config) {
    if (config.out_dtype != "i16" && config.out_dtype != "f32") {
        return "out_dtype must be 'i16' or 'f32', got " + quote_literal(config.out_dtype);
    }
    if (config.in_rate == 0 || config.out_rate == 0) return std::string("sample rates must be non-zero");
    if (config.in_channels == 0 || config.out_channels == 0) return std::string("channel counts must be non-zero");
    return std::nullopt;
}

Converter::Converter(const ConverterConfig& config)
    : in_channels_(config.in_channels),
      out_channels_(config.out_channels),
      out_f32_(config.out_dtype == "f32"),
      resample_(config.in_rate != config.out_rate) {
    if (resample_) {
        const uint32_t g = gcd(config.in_rate, config.out_rate);
        const uint32_t up = config.out_rate / g;
        const uint32_t down = config.in_rate / g;
        fir_.emplace(tables::get(up, down), up, down);
    }
}

bool Converter::sizes(size_t len, uint64_t& output_bytes, uint64_t& working_bytes) const {
    const size_t frame_bytes = 2 * in_channels_;
    const uint64_t frames = len / frame_bytes;
    uint64_t samples = frames;
    working_bytes = 0;
    if (fir_) {
        size_t line = 0, streams = 0;
        if (!fir_->output_count(frames, samples) || !fir_->workspace(frames, line, streams)) return false;
        uint64_t floats = 0;
        if (__builtin_add_overflow(samples, static_cast<uint64_t>(line) + streams, &floats) ||
            __builtin_mul_overflow(floats, sizeof(float), &working_bytes)) {
            return false;
        }
    }
    const uint64_t width = out_f32_ ? 4 : 2;
    uint64_t per_sample = 0;
    return !__builtin_mul_overflow(static_cast<uint64_t>(out_channels_), width, &per_sample) &&
           !__builtin_mul_overflow(samples, per_sample, &output_bytes);
}

void Converter::process(const uint8_t* data, size_t len, uint8_t* out) {
    const size_t frame_bytes = 2 * in_channels_;
    // Fewer bytes than one frame leave everything exactly as it was.
    if (frame_bytes - 1 >= len) return;
    const size_t frames = len / frame_bytes;

    if (resample_ && !fir_) throw InternalError("resample implies a fir");
    if (!fir_) {
        // Encode straight from the downmix, a block at a time, so equal
        // rates need no scratch proportional to the buffer.
        constexpr size_t kBlock = 256;
        float block[kBlock];
        const size_t out_step = out_channels_ * (out_f32_ ? 4 : 2);
        for (size_t done = 0; done < frames;) {
            const size_t count = frames - done < kBlock ? frames - done : kBlock;
            downmix(data + done * frame_bytes, count, in_channels_, block);
            encode(block, count, out_channels_, out_f32_, out + done * out_step);
            done += count;
        }
        return;
    }

    uint64_t produced = 0;
    size_t line_floats = 0, stream_floats = 0;
    if (!fir_->output_count(frames, produced) || produced > SIZE_MAX / sizeof(float) ||
        !fir_->workspace(frames, line_floats, stream_floats)) {
        throw std::bad_alloc();
    }
    // Every allocation happens before the stream state moves.
    Workspace& workspace = t_workspace;
    TrimOnExit trim{workspace};
    float* line = workspace.get(Workspace::kLine, line_floats);
    float* streams = stream_floats != 0 ? workspace.get(Workspace::kStreams, stream_floats) : nullptr;
    float* resampled = workspace.get(Workspace::kResampled, produced != 0 ? produced : 1);

    downmix(data, frames, in_channels_, line + fir_->taps());
    fir_->process(line, frames, streams, resampled);
    encode(resampled, produced, out_channels_, out_f32_, out);
}

void Converter::reset() {
    if (fir_) fir_->reset();
}

}  // namespace pcmflux
