// Rate ratios: the one place that reduces a pair of rates, decides whether a filter may
// be built for the result, and states the filter's length and exact delay. Tables,
// filter, converter and binding all ask here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sonoweave {

// The larger reduced factor a filter may have. A table holds 32 * max(up, down) + 1 taps,
// so at this cap one table's size (table_bytes), its design time and one converter's delay
// line have the bounds the README states. Every pair of rates from 8 kHz to 768 kHz, and
// odd pairs such as 48000 and 44101 or 96000 and 96001, reduce to factors below it.
inline constexpr std::uint32_t max_factor = 1u << 17;

// Euclid on unsigned 32-bit values; both arguments non-zero.
constexpr std::uint32_t gcd32(std::uint32_t a, std::uint32_t b) noexcept {
    if (a < b) {
        const std::uint32_t t = a;
        a = b;
        b = t;
    }
    while (b != 0) {
        const std::uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// out_rate / in_rate = up / down in lowest terms. The filter upsamples by `up` onto a grid,
// low-passes it below the lower Nyquist frequency and keeps every `down`-th grid point.
struct Ratio {
    std::uint32_t up = 1;
    std::uint32_t down = 1;

    // The ratio of a conversion from in_rate to out_rate. Precondition: both non-zero.
    static constexpr Ratio of(std::uint32_t in_rate, std::uint32_t out_rate) noexcept {
        const std::uint32_t g = gcd32(in_rate, out_rate);
        return {out_rate / g, in_rate / g};
    }

    // Whether a filter may be built: both factors from 1 to max_factor.
    constexpr bool supported() const noexcept {
        return up >= 1 && down >= 1 && up <= max_factor && down <= max_factor;
    }

    // F = max(up, down): the sinc's zero crossings lie F grid steps apart.
    constexpr std::uint32_t factor() const noexcept { return up > down ? up : down; }
    // The prototype filter: 16 zero crossings each side of its centre, 32 F + 1 taps.
    constexpr std::uint64_t half_length() const noexcept { return 16 * std::uint64_t{factor()}; }
    constexpr std::uint64_t prototype_length() const noexcept { return 2 * half_length() + 1; }
    // Taps of the longest phase (phase 0), which holds prototype taps 0, up, 2 up, ...
    constexpr std::uint64_t taps() const noexcept { return 2 * half_length() / up + 1; }

    // The filter's exact delay, in 1/down output samples. Output m is the filtered grid at
    // position m down + down - 1, and the prototype's centre lies half_length() grid steps
    // back: a lag of (16 F - down + 1) / down output samples.
    constexpr std::uint64_t delay_downs() const noexcept { return half_length() - down + 1; }
    // That delay rounded to the nearest output sample, halves up.
    constexpr std::uint64_t delay_rounded() const noexcept {
        return (2 * delay_downs() + down) / (2 * std::uint64_t{down});
    }

    friend constexpr bool operator==(Ratio, Ratio) noexcept = default;
};

// The ratio a conversion between these rates resamples by, or nothing when it needs no
// filter: equal rates, or a zero rate (which construction refuses before asking).
constexpr std::optional<Ratio> resampling(std::uint32_t in_rate, std::uint32_t out_rate) noexcept {
    if (in_rate == out_rate || in_rate == 0 || out_rate == 0) return std::nullopt;
    return Ratio::of(in_rate, out_rate);
}

}  // namespace sonoweave
