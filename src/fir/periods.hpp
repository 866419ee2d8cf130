// General ratio over runs of whole periods, lanes = periods (FirPath::periods; PeriodsJob).
// A run of L periods is split by residue into the job's scratch, L periods to a column,
// so each tap of L outputs of one slot is one aligned load times one broadcast
// coefficient; the runs go while the split stays inside the block's slack, and the
// outputs after the last run go as PolyphasePath with the plan's Fetch.
//
// Preconditions: up > 1, down > 1, down + taps columns of scratch
// (periods_scratch_floats), 64-byte aligned. Reads x as PolyphasePath does; writes
// out[0, count) and the scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "polyphase.hpp"
#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct PeriodsPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;

    // Output (p, t), p < L, t < up, of a run of L periods from (i0, s0) is output p up + t
    // of the run: slot (s0 + t) mod up, waiting for input i0 + p down + wait(t). Column c
    // of the scratch holds x[i0 - (taps - 1) + p down + c] in lane p, c < down + taps
    // (wait(t) <= down), so tap k of the L outputs (., t) is one aligned load, column
    // wait(t) + taps - 1 - k, times one coefficient. Reads x up to x[i0 + L down].
    static void periods_split(const PolyphaseJob& j, float* scratch, std::size_t i0) noexcept {
        const float* x = j.x + i0 - (j.taps - 1);
        const std::size_t D = j.down, C = D + j.taps;  // C > 32 >= L
        for (std::size_t c = 0;; c += L) {
            if (c + L > C) c = C - L;  // the last block overlaps the one before
            F r[L];
            for (std::size_t p = 0; p < L; ++p) r[p] = T::load(x + p * D + c);
            transpose<T>(r);
            for (std::size_t i = 0; i < L; ++i) T::store(scratch + (c + i) * L, r[i]);
            if (c + L == C) break;
        }
    }

    // V slots of the run from t on: acc[v] lane p = output (p, t + v). Contiguous: the V
    // slots' coefficients are neighbours in the rows (padded rows repeat the first slots).
    template <std::size_t V, bool Contiguous>
    static void periods_slots(const PolyphaseJob& j, const float* scratch, std::size_t s0, std::size_t t,
                              F* acc) noexcept {
        const std::int32_t* E = j.schedule;
        const float* col[V];
        const float* row[V];
        for (std::size_t v = 0; v < V; ++v) {
            const std::size_t u = s0 + t + v, s = u < j.up ? u : u - j.up;
            const std::int32_t wait = (u < j.up ? E[u] : E[s] + static_cast<std::int32_t>(j.down)) - E[s0];
            col[v] = scratch + (static_cast<std::size_t>(wait) + j.taps - 1) * L;
            row[v] = j.rows + s;
            acc[v] = T::splat(0.0f);
        }
        const std::size_t W = j.row_stride;
        const float* const first = row[0];
        for (std::size_t k = 0; k < j.taps; ++k)
            for (std::size_t v = 0; v < V; ++v) {
                const float c = Contiguous ? first[k * W + v] : row[v][k * W];
                acc[v] = acc[v] + T::splat(c) * T::load(col[v] - k * L);
            }
    }

    // L whole periods from (i0, s0) to out: tiles of S slots by L periods, each written in
    // stream order through L x L transposes; a last tile of fewer slots lane by lane.
    static void periods_run(const PolyphaseJob& j, float* scratch, std::size_t i0, std::size_t s0,
                            float* out) noexcept {
        periods_split(j, scratch, i0);
        constexpr std::size_t H = 8;                // sums in flight
        constexpr std::size_t S = L < H ? H : L;    // slots per tile, a multiple of L
        const std::size_t up = j.up;
        for (std::size_t t = 0; t < up; t += S) {
            const std::size_t m = up - t < S ? up - t : S;
            F acc[S];
            for (std::size_t h = 0; h < m; h += H)
                with_vectors<H>(m - h < H ? m - h : H, [&](auto V) {
                    constexpr std::size_t v = decltype(V)::value;
                    const std::size_t s = s0 + t + h >= up ? s0 + t + h - up : s0 + t + h;
                    if (s + v <= j.row_stride)
                        periods_slots<v, true>(j, scratch, s0, t + h, acc + h);
                    else
                        periods_slots<v, false>(j, scratch, s0, t + h, acc + h);
                });
            if (m == S) {
                for (std::size_t b = 0; b < S; b += L) {
                    F r[L];
                    for (std::size_t i = 0; i < L; ++i) r[i] = acc[b + i];
                    transpose<T>(r);
                    for (std::size_t p = 0; p < L; ++p) T::store(out + p * up + t + b, r[p]);
                }
            } else {
                for (std::size_t i = 0; i < m; ++i) {
                    float lane[L];
                    T::store(lane, acc[i]);
                    for (std::size_t p = 0; p < L; ++p) out[p * up + t + i] = lane[p];
                }
            }
        }
    }

    // The entry: runs of L whole periods while the split stays inside the block's slack;
    // the rest fetched as How.
    template <Fetch How>
    static void periods(const PeriodsJob& job) noexcept {
        PolyphaseJob j = job.outputs;
        const std::size_t outputs = L * std::size_t{j.up}, inputs = L * std::size_t{j.down};
        while (j.count >= outputs && j.first + inputs < j.n + 2 * max_lanes) {
            periods_run(j, job.scratch, j.first, j.slot, j.out);
            j.first += inputs;
            j.out += outputs;
            j.count -= outputs;
        }
        if (j.count) PolyphasePath<T>::template polyphase_run<How>(j);
    }

};

}  // namespace
}  // namespace sonoweave::fir
