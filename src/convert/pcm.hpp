// The one body of downmix and encoding, compiled once per target by target.cpp,
// lanes = frames (or samples). Same rules as ../fir/vectors.hpp: an unnamed
// namespace per target, and the bits of the plain scalar code (ScalarPcm) on every
// target.
//
// Lane traits T, besides those of ../fir/vectors.hpp, supply:
//   S16                       L int16; loadw(p) reads 2 L bytes as S16
//   to_float(I), to_int(F)    conversions (to_int truncates toward zero)
//   storew(p, I)              the low 16 bits of each lane, 2 L bytes
//   storew2(p, I)             each lane's low 16 bits twice, 4 L bytes
//   storef2(p, F)             each lane twice, 8 L bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "pcm_kernels.hpp"

namespace sonoweave::convert {
namespace {

inline std::int16_t load_i16(const std::uint8_t* b) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | (b[1] << 8)));
}

// The definition of every step, one sample at a time; the lanes of PcmBody match it.
struct ScalarPcm {
    // Mean of one frame's channels, scaled to [-1, 1): summed in channel order in float,
    // divided by the channel count, then multiplied by 2^-15.
    static float mix_frame(const std::uint8_t* frame, std::size_t channels, float divisor) noexcept {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum = sum + static_cast<float>(load_i16(frame + 2 * c));
        return (sum / divisor) * 3.0517578125e-05f;
    }

    static void mix(const std::uint8_t* in, std::size_t frames, std::size_t channels,
                    float* out) noexcept {
        const float divisor = static_cast<float>(channels);
        for (std::size_t f = 0; f < frames; ++f, in += 2 * channels)
            out[f] = mix_frame(in, channels, divisor);
    }

    // s * 32768 clamped to [-32768, 32767] (NaN to -32768), then rounded half away from
    // zero by hand: the C library's roundf differs between platforms.
    static std::uint16_t to_i16(float s) noexcept {
        float t = s * 32768.0f;
        t = t > -32768.0f ? t : -32768.0f;
        t = t < 32767.0f ? t : 32767.0f;
        const auto i = static_cast<std::int32_t>(t);  // toward zero
        const float frac = t - static_cast<float>(i);  // exact: |t| <= 2^15
        const std::int32_t r = i + (frac >= 0.5f) - (frac <= -0.5f);
        return static_cast<std::uint16_t>(static_cast<std::int16_t>(r));
    }

    static void encode_i16(const float* src, std::size_t n, std::size_t copies,
                           std::uint8_t* out) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint16_t u = to_i16(src[i]);
            for (std::size_t c = 0; c < copies; ++c, out += 2) {
                out[0] = static_cast<std::uint8_t>(u);
                out[1] = static_cast<std::uint8_t>(u >> 8);
            }
        }
    }

    static void encode_f32(const float* src, std::size_t n, std::size_t copies,
                           std::uint8_t* out) noexcept {
        for (std::size_t i = 0; i < n; ++i) {
            const auto u = __builtin_bit_cast(std::uint32_t, src[i]);
            for (std::size_t c = 0; c < copies; ++c, out += 4) {
                out[0] = static_cast<std::uint8_t>(u);
                out[1] = static_cast<std::uint8_t>(u >> 8);
                out[2] = static_cast<std::uint8_t>(u >> 16);
                out[3] = static_cast<std::uint8_t>(u >> 24);
            }
        }
    }
};

template <class T>
struct PcmBody {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;
    static constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

    // Up to this many channels every partial sum of a frame is an integer below 2^24,
    // so the float sum in channel order equals the integer sum converted once.
    static constexpr std::size_t exact_channels = 512;

    static void mix(const std::uint8_t* in, std::size_t frames, std::size_t channels,
                    float* out) noexcept {
        if (!little_endian || channels > exact_channels) return ScalarPcm::mix(in, frames, channels, out);
        const float divisor = static_cast<float>(channels);
        // When C is a power of two, sum / C and the scaling by 2^-15 are both exact (sum is
        // an integer, |sum| < 2^24, C <= 512), so one multiply by 2^-15 / C gives their bits.
        const bool power_of_two = (channels & (channels - 1)) == 0;
        const F scale = T::splat((1.0f / divisor) * 3.0517578125e-05f);
        const std::size_t fb = 2 * channels;
        std::size_t f = 0;
        for (; f + L <= frames; f += L, in += L * fb) {
            I sum;
            if (channels == 1) {
                sum = T::widen(T::loadw(in));
            } else if (channels == 2) {
                // One 32-bit word per frame: left in the low half, right in the high half.
                const I w = T::loadi(reinterpret_cast<const std::int32_t*>(in));
                sum = ((w << 16) >> 16) + (w >> 16);
            } else {
                std::int32_t s[L];
                for (std::size_t j = 0; j < L; ++j) {
                    std::int32_t t = 0;
                    for (std::size_t c = 0; c < channels; ++c) t += load_i16(in + j * fb + 2 * c);
                    s[j] = t;
                }
                sum = T::loadi(s);
            }
            const F m = T::to_float(sum);
            T::store(out + f, power_of_two ? m * scale : (m / T::splat(divisor)) * T::splat(3.0517578125e-05f));
        }
        ScalarPcm::mix(in, frames - f, channels, out + f);
    }

    // roundf(s * 32768) clamped to [-32768, 32767]: clamping first gives the same value,
    // then halves are rounded away from zero by hand (no rounding mode does it).
    static I to_i16(F s) noexcept {
        F t = s * T::splat(32768.0f);
        t = T::max(t, T::splat(-32768.0f));
        t = T::minf(t, T::splat(32767.0f));
        const I i = T::to_int(t);
        const F frac = t - T::to_float(i);  // exact: |t| < 2^23 or t whole
        // Comparisons give -1 per true lane.
        return i - (frac >= T::splat(0.5f)) + (frac <= T::splat(-0.5f));
    }

    static void encode_i16(const float* src, std::size_t n, std::size_t copies,
                           std::uint8_t* out) noexcept {
        if (!little_endian || copies > 2) return ScalarPcm::encode_i16(src, n, copies, out);
        std::size_t i = 0;
        for (; i + L <= n; i += L, out += 2 * L * copies) {
            const I v = to_i16(T::load(src + i));
            if (copies == 1)
                T::storew(out, v);
            else
                T::storew2(out, v);
        }
        ScalarPcm::encode_i16(src + i, n - i, copies, out);
    }

    static void encode_f32(const float* src, std::size_t n, std::size_t copies,
                           std::uint8_t* out) noexcept {
        if (!little_endian || copies > 2) return ScalarPcm::encode_f32(src, n, copies, out);
        if (copies == 1) {
            if (n) __builtin_memcpy(out, src, 4 * n);  // src is null while nothing was resampled
            return;
        }
        std::size_t i = 0;
        for (; i + L <= n; i += L, out += 8 * L) T::storef2(out, T::load(src + i));
        ScalarPcm::encode_f32(src + i, n - i, copies, out);
    }
};

// The entry points of body B (ScalarPcm, or PcmBody<T>).
template <class B>
constexpr PcmKernels pcm_entries = {B::mix, B::encode_i16, B::encode_f32};

// Those of lanes T: the plain scalar code on one lane.
template <class T>
constexpr PcmKernels pcm_entries_for = pcm_entries<std::conditional_t<T::lanes == 1, ScalarPcm, PcmBody<T>>>;

}  // namespace
}  // namespace sonoweave::convert
