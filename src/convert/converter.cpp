#include "converter.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "../quote.hpp"
#include "../tables/registry.hpp"

namespace pcmflux {

namespace {

// Working space of the calls running on one thread. Many streams share a
// thread but a thread runs one call at a time, so keeping it per thread
// rather than per stream leaves an idle stream with nothing but its filter
// history. Calls work in slices, so it stays small whatever the buffer
// size; only a ratio with very long windows needs more, and anything above
// kKeep is given back when such a call ends.
class Workspace {
public:
    enum Slot { kLine, kStreams, kWindows, kOut, kSlots };

    void* get(Slot slot, size_t bytes) {
        Buffer& buffer = buffers_[slot];
        if (bytes > buffer.capacity) {
            buffer.data.reset();
            buffer.capacity = 0;
            buffer.data.reset(new CacheLine[(bytes + sizeof(CacheLine) - 1) / sizeof(CacheLine)]);
            buffer.capacity = bytes;
        }
        return buffer.data.get();
    }

    void trim() {
        for (Buffer& buffer : buffers_) {
            if (buffer.capacity > kKeep) {
                buffer.data.reset();
                buffer.capacity = 0;
            }
        }
    }

private:
    static constexpr size_t kKeep = size_t{1} << 20;
    // Buffers start on a cache line, so that the kernels' whole-vector
    // stores into them (the split streams above all) never straddle two.
    struct alignas(64) CacheLine {
        unsigned char bytes[64];
    };
    struct Buffer {
        std::unique_ptr<CacheLine[]> data;
        size_t capacity = 0;
    };
    Buffer buffers_[kSlots];
};

thread_local Workspace t_workspace;

struct TrimOnExit {
    Workspace& workspace;
    ~TrimOnExit() { workspace.trim(); }
};

uint64_t workspace_bytes(const FirWorkspaceSize& size) {
    return (static_cast<uint64_t>(size.line) + size.streams + size.out) * sizeof(float) +
           static_cast<uint64_t>(size.windows) * sizeof(float*);
}

}  // namespace

std::optional<std::string> validation_error(const ConverterConfig& config) {
    if (config.out_dtype != "i16" && config.out_dtype != "f32") {
        return "out_dtype must be 'i16' or 'f32', got " + quote_literal(config.out_dtype);
    }
    if (config.in_rate == 0 || config.out_rate == 0) return std::string("sample rates must be non-zero");
    if (config.in_channels == 0 || config.out_channels == 0) return std::string("channel counts must be non-zero");
    return std::nullopt;
}

Converter::Converter(const ConverterConfig& config, const kernels::KernelSet& kernels, unsigned lane_parts)
    : kernels_(&kernels),
      in_channels_(config.in_channels),
      out_channels_(config.out_channels),
      out_f32_(config.out_dtype == "f32"),
      resample_(config.in_rate != config.out_rate) {
    if (resample_) {
        const uint32_t g = gcd(config.in_rate, config.out_rate);
        const uint32_t up = config.out_rate / g;
        const uint32_t down = config.in_rate / g;
        const unsigned parts = lane_parts != 0 ? lane_parts : kernels::tuning().lane_parts(kernels.path);
        fir_.emplace(tables::get(up, down, kernels.lanes, parts), up, down, kernels);
    }
}

bool Converter::sizes(size_t len, uint64_t& output_bytes, uint64_t& working_bytes) const {
    const size_t frame_bytes = 2 * in_channels_;
    const uint64_t frames = len / frame_bytes;
    uint64_t samples = frames;
    working_bytes = 0;
    if (fir_) {
        if (!fir_->output_count(frames, samples)) return false;
        if (frames != 0) working_bytes = workspace_bytes(fir_->workspace());
    }
    const uint64_t width = out_f32_ ? 4 : 2;
    uint64_t per_sample = 0;
    return !__builtin_mul_overflow(static_cast<uint64_t>(out_channels_), width, &per_sample) &&
           !__builtin_mul_overflow(samples, per_sample, &output_bytes);
}

uint64_t Converter::work(size_t len) const {
    const uint64_t frames = len / (2 * in_channels_);
    uint64_t samples = frames;
    if (fir_ && !fir_->output_count(frames, samples)) return UINT64_MAX;
    const uint64_t taps = fir_ ? fir_->taps() : 0;
    uint64_t read = 0, filter = 0, encoded = 0, total = 0;
    if (__builtin_mul_overflow(frames, static_cast<uint64_t>(in_channels_), &read) ||
        __builtin_mul_overflow(samples, taps, &filter) ||
        __builtin_mul_overflow(samples, static_cast<uint64_t>(out_channels_), &encoded) ||
        __builtin_add_overflow(read, filter, &total) || __builtin_add_overflow(total, encoded, &total)) {
        return UINT64_MAX;
    }
    return total;
}

size_t Converter::process(const uint8_t* data, size_t len, uint8_t* out, size_t capacity) {
    const size_t frame_bytes = 2 * in_channels_;
    // Fewer bytes than one frame leave everything exactly as it was.
    if (frame_bytes - 1 >= len) return 0;
    const size_t frames = len / frame_bytes;
    const kernels::KernelSet& k = *kernels_;
    // A buffer fresh from the caller is often not in cache. Asking for all of
    // its first slice at once lets the misses overlap, instead of the
    // downmix waiting for them one stream of lines at a time.
    const size_t ahead = std::min(len, size_t{16} << 10);
    for (size_t at = 0; at < ahead; at += 64) __builtin_prefetch(data + at);
    const size_t out_step = out_channels_ * (out_f32_ ? 4 : 2);
    // A result far larger than the caches goes to memory whatever we do;
    // where the CPU does that faster with non-temporal stores, use them.
    const kernels::Tuning& tuned = kernels::tuning();
    const bool stream = tuned.stream_results_from != 0 && capacity >= tuned.stream_results_from;
    const auto encode = out_f32_ ? (stream ? k.encode_f32_stream : k.encode_f32)
                                 : (stream ? k.encode_i16_stream : k.encode_i16);
    size_t written = 0;

    if (resample_ && !fir_) throw InternalError("resample implies a fir");
    if (!fir_) {
        // Encode straight from the downmix, a block at a time, so equal
        // rates need no scratch proportional to the buffer.
        constexpr size_t kBlock = 1024;
        float block[kBlock];
        for (size_t done = 0; done < frames;) {
            const size_t count = frames - done < kBlock ? frames - done : kBlock;
            if (count * out_step > capacity - written) return written;
            k.downmix(data + done * frame_bytes, count, in_channels_, block);
            encode(block, count, out_channels_, out + written);
            written += count * out_step;
            done += count;
        }
        return written;
    }

    // Every allocation happens before the stream state moves.
    const FirWorkspaceSize& size = fir_->workspace();
    Workspace& workspace = t_workspace;
    TrimOnExit trim{workspace};
    FirWorkspace space;
    space.line = static_cast<float*>(workspace.get(Workspace::kLine, size.line * sizeof(float)));
    space.out = static_cast<float*>(workspace.get(Workspace::kOut, size.out * sizeof(float))) + size.out_margin;
    space.streams =
        size.streams != 0 ? static_cast<float*>(workspace.get(Workspace::kStreams, size.streams * sizeof(float)))
                          : nullptr;
    space.windows = size.windows != 0 ? static_cast<const float**>(
                                            workspace.get(Workspace::kWindows, size.windows * sizeof(float*)))
                                      : nullptr;

    // A large result is written in small slices (see Tuning): at least one
    // input per slice, and no more than the filter's own slice.
    size_t slice = fir_->slice_inputs();
    if (tuned.slice_result_bytes != 0 && capacity >= tuned.slice_results_from) {
        const uint64_t outputs = tuned.slice_result_bytes / out_step;
        const uint64_t inputs = outputs * fir_->down() / fir_->up();
        if (inputs < slice) slice = inputs == 0 ? 1 : static_cast<size_t>(inputs);
    }
    for (size_t done = 0; done < frames;) {
        const size_t n = frames - done < slice ? frames - done : slice;
        uint64_t due = 0;
        if (!fir_->output_count(n, due) || due > (capacity - written) / out_step) return written;
        k.downmix(data + done * frame_bytes, n, in_channels_, space.line + fir_->history_length());
        const size_t count = fir_->process(space, n);
        encode(space.out, count, out_channels_, out + written);
        written += count * out_step;
        done += n;
    }
    return written;
}

void Converter::reset() {
    if (fir_) fir_->reset();
}

}  // namespace pcmflux
