// One target's downmix and encoding entry points, and the lookup by target. Plain data
// only: pcm_target.cpp includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../simd/targets.hpp"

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

const PcmKernels& pcm_kernels(const simd::Target& target) noexcept;

}  // namespace sonoweave::convert
