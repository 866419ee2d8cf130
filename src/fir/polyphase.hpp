// General ratio, lanes = consecutive outputs (FirPath::polyphase; PolyphaseJob). Output j
// of a job is slot (slot + j) mod up: it sums tap k of its row of the slot-major table,
// rows[k * row_stride + slot], times x[wait - k], k < taps, where wait is the input it
// waits for (schedule). How a vector's lanes fetch their inputs is the plan's Fetch: its
// entry is instantiated per Fetch, and the plan picks the one the target's reach and
// the ratio's spread allow.
//
// Preconditions: first < n; the lanes of a vector span less than `reach` inputs for the
// permuted fetches (spread < L for permuted1, < 2 L for permuted2); L == 4 and no
// permutes for transposed. Reads x[first - (taps - 1)] up to x[n - 1] and the rows up
// to slot row_stride - 1 (the table's slack past the last row); writes out[0, count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct PolyphasePath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;
    static constexpr std::size_t U = in_flight;
    static constexpr Fetch gathered = Fetch::gathered, permuted1 = Fetch::permuted1,
                           permuted2 = Fetch::permuted2, transposed = Fetch::transposed;

    // V vectors of outputs from slot s0, the first waiting for input i0. Periodic: the
    // vectors lie `up` outputs apart instead of L, so they share the slot s0, each
    // coefficient load and the lane offsets, and vector v waits for input i0 + v down;
    // every lane must then be an output of the block.
    template <Fetch How, std::size_t V, bool Periodic = false>
    static void polyphase_group(const PolyphaseJob& j, std::size_t i0, std::size_t s0,
                                F (&acc)[V]) noexcept {
        const std::int32_t* E = j.schedule;
        const float* base[V];
        const float* row[V];
        I d[V];
        for (std::size_t v = 0; v < V; ++v) {
            const std::size_t sv = s0 + v * L;
            row[v] = j.rows + sv;
            if constexpr (Periodic) {
                row[v] = j.rows + s0;
                base[v] = j.x + i0 + v * j.down;
                d[v] = v == 0 ? T::loadi(E + s0) - T::splati(E[s0]) : d[0];
            } else if constexpr (How != gathered) {
                // Lane offsets from the vector's own first input, which is in the block;
                // all below `reach`. Lanes past the last output repeat the last input, so
                // no lane reads beyond the block's slack, whatever the ratio.
                const std::size_t first = i0 + static_cast<std::size_t>(E[sv] - E[s0]);
                base[v] = j.x + first;
                d[v] = T::loadi(E + sv) - T::splati(E[sv]);
                d[v] = T::min(d[v], T::splati(static_cast<std::int32_t>(j.n - 1 - first)));
            } else {
                // Offsets from x; lanes past the last output repeat the last input.
                base[v] = j.x;
                d[v] = T::loadi(E + sv) - T::splati(E[s0] - static_cast<std::int32_t>(i0));
                d[v] = T::min(d[v], T::splati(static_cast<std::int32_t>(j.n - 1)));
            }
            acc[v] = T::splat(0.0f);
        }
        const std::size_t W = j.row_stride;
        std::size_t k = 0;
        if constexpr (How == transposed) {
            for (; k + 4 <= j.taps; k += 4) {
                for (std::size_t v = 0; v < V; ++v) {
                    // Lane t of window j holds x[i_j - k - 3 + t]: the taps k + 3 - t.
                    F w[4];
                    for (std::size_t l = 0; l < 4; ++l) w[l] = T::load(base[v] + d[v][l] - k - 3);
                    const F t0 = shuffle<T, 0, 4, 1, 5>(w[0], w[1]);
                    const F t1 = shuffle<T, 0, 4, 1, 5>(w[2], w[3]);
                    const F t2 = shuffle<T, 2, 6, 3, 7>(w[0], w[1]);
                    const F t3 = shuffle<T, 2, 6, 3, 7>(w[2], w[3]);
                    acc[v] = acc[v] + T::load(row[v] + k * W) * shuffle<T, 2, 3, 6, 7>(t2, t3);
                    acc[v] = acc[v] + T::load(row[v] + (k + 1) * W) * shuffle<T, 0, 1, 4, 5>(t2, t3);
                    acc[v] = acc[v] + T::load(row[v] + (k + 2) * W) * shuffle<T, 2, 3, 6, 7>(t0, t1);
                    acc[v] = acc[v] + T::load(row[v] + (k + 3) * W) * shuffle<T, 0, 1, 4, 5>(t0, t1);
                }
            }
        }
        const float* const shared = row[0];
        for (; k < j.taps; ++k) {
            F c0;
            if constexpr (Periodic) c0 = T::load(shared + k * W);
            for (std::size_t v = 0; v < V; ++v) {
                F c;
                if constexpr (Periodic)
                    c = c0;
                else
                    c = T::load(row[v] + k * W);
                F x;
                if constexpr (How == permuted1)
                    x = T::permute1(base[v] - k, d[v]);
                else if constexpr (How == permuted2)
                    x = T::permute2(base[v] - k, d[v]);
                else
                    x = T::gather(base[v] - k, d[v]);  // also the last taps when transposed
                acc[v] = acc[v] + c * x;
            }
        }
    }

    static void polyphase_advance(const PolyphaseJob& j, std::size_t& i0, std::size_t& s0,
                                  std::size_t m) noexcept {
        i0 += static_cast<std::size_t>(j.schedule[s0 + m] - j.schedule[s0]);
        s0 += m;
        s0 = j.up > m ? (s0 >= j.up ? s0 - j.up : s0) : s0 % j.up;
    }

    // Slots from s0 are contiguous in the rows up to the end of a row: a group never
    // runs past it. Padded rows leave room for a whole group from any slot; rows of
    // exactly `up` slots end a run of outputs at the last slot, where a partial vector
    // reads the next row's first slots (or the table's slack) in its unused lanes.
    // V periods of outputs from (i0, s0): vectors L apart within a period, V periods at a
    // time. The last vector of a period runs into the next one's first slots (padded rows
    // repeat them), rewriting outputs with their own bits; so L outputs past the V
    // periods must be outputs of the block.
    template <Fetch How, std::size_t V>
    static void polyphase_periods(const PolyphaseJob& j, std::size_t i0, std::size_t s0,
                                  float* out) noexcept {
        for (std::size_t t = 0; t < j.up; t += L) {
            F acc[V];
            polyphase_group<How, V, true>(j, i0, s0, acc);
            for (std::size_t v = 0; v < V; ++v) T::store(out + t + v * j.up, acc[v]);
            polyphase_advance(j, i0, s0, L);
        }
    }

    template <Fetch How>
    static void polyphase_run(const PolyphaseJob& j) noexcept {
        std::size_t i0 = j.first, s0 = j.slot, left = j.count;
        float* out = j.out;
        // Vectors whole periods apart share their coefficient loads; the padding lets a
        // vector start on any slot.
        if (L > 1 && j.row_stride >= j.up + L - 1)
            while (left >= 2 * std::size_t{j.up} + L) {
                const std::size_t periods = (left - L) / j.up;
                if (periods >= U)
                    polyphase_periods<How, U>(j, i0, s0, out);
                else
                    with_vectors(periods, [&](auto V) { polyphase_periods<How, decltype(V)::value>(j, i0, s0, out); });
                const std::size_t m = (periods >= U ? U : periods) * j.up;
                i0 += m / j.up * j.down;
                out += m;
                left -= m;
            }
        while (left) {
            const std::size_t room = j.row_stride - s0;
            std::size_t m = left < room ? left : room;
            if (m >= U * L) {
                F acc[U];
                polyphase_group<How, U>(j, i0, s0, acc);
                for (std::size_t v = 0; v < U; ++v) T::store(out + v * L, acc[v]);
                m = U * L;
            } else {
                with_vectors((m + L - 1) / L, [&](auto V) {
                    F acc[decltype(V)::value];
                    polyphase_group<How, decltype(V)::value>(j, i0, s0, acc);
                    store_group<T>(out, acc, m);
                });
            }
            out += m;
            left -= m;
            if (left) polyphase_advance(j, i0, s0, m);
        }
    }

};

}  // namespace
}  // namespace sonoweave::fir
