// Integer decimation, lanes = consecutive outputs (FirPath::decimation; DecimationJob)
// over a line split by residue (split.hpp writes it): outputs `down` inputs apart read
// neighbouring floats of one residue's line, so each tap of L outputs is one load.
//
// Preconditions: up 1; top >= (taps - 1) / down; each residue's line holds max_lanes
// floats of slack past the last output's column. Reads the lines; writes out[0, count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct DecimationPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;

    // One tap of a group: acc[v] += c times the L floats at q + v L, for each of the V vectors.
    template <std::size_t V>
    static void add_tap(F (&acc)[V], F c, const float* q) noexcept {
#pragma GCC unroll 16
        for (std::size_t v = 0; v < V; ++v) acc[v] = acc[v] + c * T::load(q + v * L);
    }

    template <std::size_t V>
    static void decimation_group(const DecimationJob& j, std::size_t top, F (&acc)[V]) noexcept {
        for (std::size_t v = 0; v < V; ++v) acc[v] = T::splat(0.0f);
        const std::size_t D = j.down, S = j.line_stride;
        // Position last - k, for last = top * D + D - 1, is on line (D - 1 - k) mod D.
        const float* p = j.lines + (D - 1) * S + top;
        std::size_t residue = D - 1;
        for (std::size_t k = 0; k < j.taps; ++k) {
            add_tap(acc, T::splat(j.coeffs[k]), p);
            if (residue == 0) {
                residue = D - 1;
                p += (D - 1) * S - 1;
            } else {
                --residue;
                p -= S;
            }
        }
    }

    // decimation_group for a down D known when compiled, D <= max_cycled: the taps go D at
    // a time, tap m D + i from line D - 1 - i at column top - m, with no test of the residue
    // per tap (kernels_bench: 48000 -> 8000, converter 1 s, on every target). Only the whole
    // groups take it; a call's last vectors keep the one loop for every down.
    static constexpr std::size_t max_cycled = 8;
    template <std::size_t V, std::size_t D>
    static void decimation_cycles(const DecimationJob& j, std::size_t top, F (&acc)[V]) noexcept {
        for (std::size_t v = 0; v < V; ++v) acc[v] = T::splat(0.0f);
        const std::size_t S = j.line_stride;
        const float* c = j.coeffs;
        // The column of the cycle: top - m, never below 0 where a tap reads it.
        std::size_t col = top, k = 0;
        for (; k + D <= j.taps; k += D, c += D, --col) {
#pragma GCC unroll 8
            for (std::size_t i = 0; i < D; ++i) add_tap(acc, T::splat(c[i]), j.lines + (D - 1 - i) * S + col);
        }
        for (std::size_t i = 0; k < j.taps; ++k, ++i) add_tap(acc, T::splat(c[i]), j.lines + (D - 1 - i) * S + col);
    }

    // Eight sums in flight: four leave the adder's latency barely covered (kernels_bench:
    // 48000 -> 16000).
    static constexpr std::size_t UD = 8;
    // The call's last group takes up to UT vectors more, so that a few vectors left over
    // run beside a whole group instead of alone at the adder's latency (48 to 8 kHz in
    // 20 ms calls: 160 outputs as one group of ten, not eight and two). UD + UT
    // sums fit the registers: 15 of 32, 12 of 16.
    static constexpr std::size_t UT = L >= 16 ? 7 : 4;

    static void decimate(const DecimationJob& j) noexcept {
        std::size_t top = j.top, left = j.count;
        float* out = j.out;
        Prefetch ahead(j.ahead, left / (UD * L));
        auto groups = [&](auto D) {
            for (; left > (UD + UT) * L; left -= UD * L, out += UD * L, top += UD * L) {
                ahead.step();
                F acc[UD];
                if constexpr (decltype(D)::value >= 2)
                    decimation_cycles<UD, decltype(D)::value>(j, top, acc);
                else
                    decimation_group<UD>(j, top, acc);
                for (std::size_t v = 0; v < UD; ++v) T::store(out + v * L, acc[v]);
            }
        };
        if (j.down <= max_cycled)
            with_vectors<max_cycled>(j.down, groups);
        else
            groups(std::integral_constant<std::size_t, 1>{});
        if (left)
            with_vectors<UD + UT>((left + L - 1) / L, [&](auto V) {
                F acc[decltype(V)::value];
                decimation_group<decltype(V)::value>(j, top, acc);
                store_group<T>(out, acc, left);
            });
    }
};

}  // namespace
}  // namespace sonoweave::fir
