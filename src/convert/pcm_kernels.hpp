// One target's downmix and encoding entry points (its KernelSet's pcm, kernel_set.hpp).
// Plain data only: the per-target units include this.
#pragma once

#include <cstddef>
#include <cstdint>


namespace sonoweave::convert {

struct PcmKernels {
    // Mean of each frame of `channels` little-endian int16 samples, times 2^-15.
    void (*mix)(const std::uint8_t* in, std::size_t frames, std::size_t channels,
                float* out) noexcept;
    // `copies` little-endian copies of each sample, as int16 (roundf(s * 32768) clamped)
    // or as float.
    void (*encode_i16)(const float* src, std::size_t n, std::size_t copies,
                       std::uint8_t* out) noexcept;
    void (*encode_f32)(const float* src, std::size_t n, std::size_t copies,
                       std::uint8_t* out) noexcept;
};

}  // namespace sonoweave::convert
