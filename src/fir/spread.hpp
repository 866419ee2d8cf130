// Integer interpolation by a small factor, lanes = consecutive inputs (FirPath::spread;
// InterpolationJob): per tap, one broadcast coefficient of each phase times one load of
// the line; the up phase vectors are then interleaved into output order. Compiled for
// each factor 2 to max_spread.
//
// Preconditions: vector lanes, down 1, 2 <= up <= max_spread. Reads x[-(taps - 1)] up to
// the slack past x[n - 1]; writes out[0, n up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct SpreadPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;

    // For inputs i + l, l < L, phase p's outputs (i + l) up + p all use the one
    // coefficient vector, and their windows lie one input apart: per tap, one broadcast
    // coefficient times one load of the line. P = up phase vectors are then interleaved.

    // Lane r of the q-th of P output vectors is output q L + r of the run: phase
    // (q L + r) mod P of input (q L + r) / P. Merging step S brings in phase S; the
    // lanes of phases below S are already in place (in phase 0's own vector when S is 1).
    template <std::size_t P, std::size_t Q, std::size_t S>
    static constexpr int pick(std::size_t r) noexcept {
        const std::size_t m = Q * L + r, p = m % P, l = m / P;
        if (p == S) return static_cast<int>(L + l);
        if (p < S) return static_cast<int>(S == 1 ? l : r);
        return -1;
    }
    template <std::size_t P, std::size_t Q, std::size_t S, std::size_t... R>
    static F merge(F t, F phase, std::index_sequence<R...>) noexcept {
        return shuffle<T, pick<P, Q, S>(R)...>(t, phase);
    }
    template <std::size_t P, std::size_t Q, std::size_t... S>
    static F interleaved(const F* phases, std::index_sequence<S...>) noexcept {
        constexpr auto r = std::make_index_sequence<L>{};
        F t = merge<P, Q, 1>(phases[0], phases[1], r);
        ((t = merge<P, Q, S + 2>(t, phases[S + 2], r)), ...);
        return t;
    }
    // phases[p] lane l is output l P + p; writes P L floats in output order.
    template <std::size_t P, std::size_t... Q>
    static void store_interleaved(float* out, const F* phases, std::index_sequence<Q...>) noexcept {
        (T::store(out + Q * L, interleaved<P, Q>(phases, std::make_index_sequence<P - 2>{})), ...);
    }

    // Outputs of inputs [i, i + V L) of the block: lane l of vector v of phase p sums
    // x[i + v L + l - k] times phase p's tap k, k from 0 to taps - 1 (the padding too).
    // Reads the line up to x[i + V L - 1].
    template <std::size_t P, std::size_t V>
    static void spread_group(const InterpolationJob& j, std::size_t i, float* out) noexcept {
        F acc[V][P];
        for (std::size_t v = 0; v < V; ++v)
            for (std::size_t p = 0; p < P; ++p) acc[v][p] = T::splat(0.0f);
        const float* x = j.x + i;
        const float* row = j.rows;  // with down 1, slot p is phase p
        const std::size_t W = j.row_stride;
        for (std::size_t k = 0; k < j.taps; ++k, row += W) {
            F in[V];
            for (std::size_t v = 0; v < V; ++v) in[v] = T::load(x + v * L - k);
            for (std::size_t p = 0; p < P; ++p) {
                const F c = T::splat(row[p]);
                for (std::size_t v = 0; v < V; ++v) acc[v][p] = acc[v][p] + c * in[v];
            }
        }
        for (std::size_t v = 0; v < V; ++v)
            store_interleaved<P>(out + v * P * L, acc[v], std::make_index_sequence<P>{});
    }

    // About eight sums in flight; the last partial vector of inputs reads the slack.
    template <std::size_t P>
    static void spread(const InterpolationJob& j) noexcept {
        constexpr std::size_t V = (8 + P - 1) / P;
        std::size_t i = 0;
        for (; j.n - i >= V * L; i += V * L) spread_group<P, V>(j, i, j.out + i * P);
        if (i == j.n) return;
        with_vectors<V>((j.n - i + L - 1) / L, [&](auto W) {
            constexpr std::size_t w = decltype(W)::value;
            if (j.n - i == w * L) {
                spread_group<P, w>(j, i, j.out + i * P);
            } else {
                float tmp[w * P * L];
                spread_group<P, w>(j, i, tmp);
                for (std::size_t m = 0; m < (j.n - i) * P; ++m) j.out[i * P + m] = tmp[m];
            }
        });
    }

    template <std::size_t... P>
    static void spread_any(const InterpolationJob& j, std::index_sequence<P...>) noexcept {
        (void)((j.up == P + 2 && (spread<P + 2>(j), true)) || ...);
    }

    // Lanes = consecutive inputs, 2 <= up <= max_spread.
    static void spread_up(const InterpolationJob& j) noexcept {
        spread_any(j, std::make_index_sequence<max_spread - 1>{});
    }

};

}  // namespace
}  // namespace sonoweave::fir
