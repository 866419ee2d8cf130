#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "../common/checked.hpp"
#include "../common/memory.hpp"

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
        // The size follows the caller's buffer, so it may be absurd: a failure must reach the
        // caller as std::bad_alloc, which the nothrow form guarantees under every allocator
        // (AddressSanitizer's throwing operator new ends the process instead).
        float* p = new (std::nothrow) float[n];
        if (!p) throw std::bad_alloc();
        data_.reset(p);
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
    if (!checked_mul(samples, frame_out, bytes) || bytes > limit) return false;
    p.out_samples = samples;
    p.out_bytes = bytes;
    return true;
}

void Converter::prepare(const Plan& p) {
    if (!partial_ && (held_ + p.nbytes) % frame_bytes() != 0)
        partial_ = uninitialized_array<std::uint8_t>(frame_bytes());
    if (fir_ && p.out_samples) resampled_.reserve(p.out_samples);
}

void Converter::run(const Plan& p, const std::uint8_t* in, std::uint8_t* out) noexcept {
    const simd::Kernels& k = simd::active();
    const std::size_t fb = frame_bytes();
    std::size_t n = p.nbytes;
    if (p.frames == 0) {
        // Still short of a frame: keep the bytes for the next call.
        if (n) std::memcpy(partial_.get() + held_, in, n);
        held_ += n;
        return;
    }

    // Frames are mixed a block at a time into `mono`, then filtered, or encoded at once
    // when the rates are equal.
    constexpr std::size_t block = 256;
    float mono[block];
    const auto encode = format_ == SampleFormat::i16 ? k.encode_i16 : k.encode_f32;
    const std::size_t sample_bytes = (format_ == SampleFormat::i16 ? 2 : 4) * out_channels_;
    float* resampled = resampled_.data();
    auto emit = [&](std::size_t frames) {
        if (fir_) {
            resampled += fir_->process_block(mono, frames, resampled, k);
        } else {
            encode(mono, frames, out_channels_, out);
            out += frames * sample_bytes;
        }
    };

    std::size_t left = p.frames, f = 0;
    if (held_) {
        const std::size_t need = fb - held_;
        std::memcpy(partial_.get() + held_, in, need);
        k.mix(partial_.get(), 1, in_channels_, mono);
        in += need;
        n -= need;
        held_ = 0;
        f = 1;
        --left;
    }
    while (left + f) {
        const std::size_t c = std::min(block - f, left);
        k.mix(in, c, in_channels_, mono + f);
        in += c * fb;
        n -= c * fb;
        left -= c;
        emit(f + c);
        f = 0;
    }
    if (n) std::memcpy(partial_.get(), in, n);
    held_ = n;

    if (fir_) encode(resampled_.data(), p.out_samples, out_channels_, out);
}

void Converter::reset() noexcept {
    if (fir_) fir_->reset();
    held_ = 0;
}

std::uint64_t Converter::latency_samples() const noexcept { return fir_ ? fir_->latency() : 0; }

}  // namespace sonoweave
