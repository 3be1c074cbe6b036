// One audio stream's conversion: downmix to mono, resample, re-channel,
// encode. Plain C++; the binding runs process() without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../fir/stream.hpp"
#include "../kernels/kernels.hpp"

namespace pcmflux {

struct ConverterConfig {
    uint32_t in_rate = 0;
    uint16_t in_channels = 0;
    uint32_t out_rate = 0;
    uint16_t out_channels = 0;
    std::string_view out_dtype = "i16";
};

// The first problem with a configuration, checked in order: out_dtype, then
// the rates, then the channel counts. Nothing is looked up or built.
std::optional<std::string> validation_error(const ConverterConfig& config);

class Converter {
public:
    // `config` must have passed validation_error(). When the rates differ
    // this takes the shared table from the registry, designing it if needed;
    // throws std::bad_alloc or InternalError from there. `kernels` must be
    // an available path; the module always runs the active one. Lane
    // blocks come in `lane_parts` parts (zero: as tuned for this CPU); every
    // choice gives the same bytes, and the engine's tests run them all.
    explicit Converter(const ConverterConfig& config, const kernels::KernelSet& kernels = kernels::active(),
                       unsigned lane_parts = 0);

    // For an input of `len` bytes: the bytes process() writes, and the bytes
    // of working space it needs on top. False when a size is not even
    // representable (no buffer could ever hold it).
    bool sizes(size_t len, uint64_t& output_bytes, uint64_t& working_bytes) const;

    // A rough count of the arithmetic that process(len) does: the samples the
    // downmix reads, a multiply-add per filter tap of every output, and the
    // samples encoded. Saturates instead of overflowing. The binding uses it
    // to keep the interpreter lock for calls too short to be worth handing
    // the lock to another thread.
    uint64_t work(size_t len) const;

    // Convert `len` bytes of interleaved little-endian int16 frames into
    // `out`, which has room for `capacity` bytes, and return the bytes
    // written: the output size sizes(len) gives. Never writes past
    // `capacity`; should the two ever disagree, it stops short and returns
    // what it wrote. A trailing partial frame is ignored. Throws
    // std::bad_alloc only before the stream state changes.
    size_t process(const uint8_t* data, size_t len, uint8_t* out, size_t capacity);

    // Back to the start of the stream; formats and table stay.
    void reset();

    uint64_t latency_samples() const { return 0; }
    bool resamples() const { return fir_.has_value(); }
    const Fir* fir() const { return fir_ ? &*fir_ : nullptr; }

private:
    const kernels::KernelSet* kernels_;
    size_t in_channels_;
    size_t out_channels_;
    bool out_f32_;
    bool resample_;
    std::optional<Fir> fir_;
};

}  // namespace pcmflux
