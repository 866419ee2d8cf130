#include "convert.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace sonoweave {

std::optional<SampleFormat> parse_sample_format(std::string_view text) noexcept {
    if (text == "i16") return SampleFormat::i16;
    if (text == "f32") return SampleFormat::f32;
    return std::nullopt;
}

ConfigStatus check_config(std::uint32_t in_rate, std::uint16_t in_channels,
                          std::uint32_t out_rate, std::uint16_t out_channels) noexcept {
    if (in_rate == 0 || out_rate == 0) return ConfigStatus::zero_rate;
    if (in_channels == 0 || out_channels == 0) return ConfigStatus::zero_channels;
    if (in_rate != out_rate) {
        ReducedRatio r = reduce(in_rate, out_rate);
        if (!ratio_supported(r.up, r.down)) return ConfigStatus::ratio_too_large;
    }
    return ConfigStatus::ok;
}

float* Scratch::reserve(std::size_t n) {
    if (n > capacity_) {
        data_ = std::make_unique_for_overwrite<float[]>(n);
        capacity_ = n;
    }
    return data_.get();
}

Converter::Converter(std::uint32_t in_rate, std::uint16_t in_channels, std::uint32_t out_rate,
                     std::uint16_t out_channels, SampleFormat format)
    : in_channels_(in_channels), out_channels_(out_channels), format_(format) {
    if (in_rate != out_rate) {
        ReducedRatio r = reduce(in_rate, out_rate);
        fir_.emplace(registry::get_table(r.up, r.down), r.up, r.down);
    }
}

bool Converter::plan(std::size_t nbytes, Plan& p) const noexcept {
    constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    p.nbytes = nbytes;
    p.frames = nbytes / frame_bytes() + (held_ + nbytes % frame_bytes()) / frame_bytes();
    std::size_t samples = p.frames, bytes;
    if (fir_ && !fir_->output_count(p.frames, samples)) return false;
    const std::size_t frame_out = out_channels_ * (format_ == SampleFormat::i16 ? 2u : 4u);
    if (__builtin_mul_overflow(samples, frame_out, &bytes) || bytes > limit) return false;
    p.out_samples = samples;
    p.out_bytes = bytes;
    return true;
}

void Converter::prepare(const Plan& p) {
    if (!partial_ && (held_ + p.nbytes) % frame_bytes() != 0)
        partial_ = std::make_unique_for_overwrite<std::uint8_t[]>(frame_bytes());
    if (p.frames == 0) return;
    mono_.reserve(p.frames);
    if (fir_) resampled_.reserve(p.out_samples);
}

namespace {

inline std::int16_t load_i16(const std::uint8_t* b) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | (b[1] << 8)));
}

// Mean of one frame's channels, scaled to [-1, 1): summed in channel order in float,
// divided by the channel count, then multiplied by 2^-15.
inline float mix_frame(const std::uint8_t* frame, std::size_t channels, float divisor) noexcept {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c)
        sum = sum + static_cast<float>(load_i16(frame + 2 * c));
    return (sum / divisor) * 3.0517578125e-05f;
}

void encode_i16(const float* src, std::size_t n, std::size_t copies, std::uint8_t* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        float v = std::roundf(src[i] * 32768.0f);
        v = v < -32768.0f ? -32768.0f : (v > 32767.0f ? 32767.0f : v);
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        for (std::size_t c = 0; c < copies; ++c) {
            out[0] = static_cast<std::uint8_t>(u);
            out[1] = static_cast<std::uint8_t>(u >> 8);
            out += 2;
        }
    }
}

void encode_f32(const float* src, std::size_t n, std::size_t copies, std::uint8_t* out) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = std::bit_cast<std::uint32_t>(src[i]);
        for (std::size_t c = 0; c < copies; ++c) {
            out[0] = static_cast<std::uint8_t>(u);
            out[1] = static_cast<std::uint8_t>(u >> 8);
            out[2] = static_cast<std::uint8_t>(u >> 16);
            out[3] = static_cast<std::uint8_t>(u >> 24);
            out += 4;
        }
    }
}

}  // namespace

void Converter::run(const Plan& p, const std::uint8_t* in, std::uint8_t* out) noexcept {
    const std::size_t fb = frame_bytes();
    const float divisor = static_cast<float>(in_channels_);
    std::size_t n = p.nbytes;
    if (p.frames == 0) {
        // Still short of a frame: keep the bytes for the next call.
        if (n) std::memcpy(partial_.get() + held_, in, n);
        held_ += n;
        return;
    }

    float* mono = mono_.data();
    std::size_t f = 0;
    if (held_) {
        const std::size_t need = fb - held_;
        std::memcpy(partial_.get() + held_, in, need);
        mono[f++] = mix_frame(partial_.get(), in_channels_, divisor);
        in += need;
        n -= need;
        held_ = 0;
    }
    for (; f < p.frames; ++f, in += fb, n -= fb) mono[f] = mix_frame(in, in_channels_, divisor);
    if (n) std::memcpy(partial_.get(), in, n);
    held_ = n;

    const float* src = mono;
    if (fir_) {
        fir_->process_block(mono, p.frames, resampled_.data());
        src = resampled_.data();
    }
    if (format_ == SampleFormat::i16)
        encode_i16(src, p.out_samples, out_channels_, out);
    else
        encode_f32(src, p.out_samples, out_channels_, out);
}

void Converter::reset() noexcept {
    if (fir_) fir_->reset();
    held_ = 0;
}

std::uint64_t Converter::latency_samples() const noexcept { return fir_ ? fir_->latency() : 0; }

}  // namespace sonoweave
