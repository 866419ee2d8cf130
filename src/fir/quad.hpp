// General ratio over the table's quad rows, 16 lanes: four slots by four periods
// (FirPath::quad; QuadJob). Runs of 4 quad_min_sets to 4 sets whole periods are split
// into the job's line, four periods to a column, and each row of four slots, spread over
// the lanes, multiplies one column broadcast four times: lane 4 l + p is slot l of
// period p. The outputs before the first whole period and after the last run go as
// StaggeredPath, as jobs of their own.
//
// Preconditions: L == quad_lanes; the line holds quad_line_floats(period_inputs, taps,
// sets) floats, 64-byte aligned. Reads x as StaggeredPath does; writes out[0, count)
// and the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "staggered.hpp"
#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct QuadPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;
    static constexpr std::size_t Q4 = quad_slots;
    static_assert(Q4 == 4);
    static constexpr std::size_t US = StaggeredPath<T>::US;

    // Sets of four periods whose slot 0 waits for input i0, `sets` of them side by side:
    // column c of set q holds, in floats 4 (c sets + q) + p, x[i0 + (4 q + p) down -
    // (taps - 1) + c], c < down - E[0] + taps - 1. Slot s of period p waits for column
    // E[s] - E[0] + taps - 1 (E[s] < down). Reads x from x[i0 - (taps - 1)] up to the
    // input the last slot of the last period waits for.
    static void quad_split(const QuadJob& job, std::size_t i0, std::size_t sets) noexcept {
        constexpr auto lanes = std::make_index_sequence<L>{};
        const StaggeredJob& j = job.staggered;
        // At least taps - 1 >= 32 >= L columns, as E[0] < down.
        const std::size_t D = j.period_inputs, C = D - static_cast<std::size_t>(j.schedule[0]) + j.taps - 1;
        const std::size_t step = 4 * sets;
        for (std::size_t q = 0; q < sets; ++q) {
            const float* x = j.x + i0 + 4 * q * D - (j.taps - 1);
            float* line = job.line + 4 * q;
            for (std::size_t c = 0;; c += L) {
                if (c + L > C) c = C - L;  // the last block overlaps the one before
                const F a = interleave_low<T>(T::load(x + c), T::load(x + 2 * D + c), lanes);
                const F b = interleave_high<T>(T::load(x + c), T::load(x + 2 * D + c), lanes);
                const F e = interleave_low<T>(T::load(x + D + c), T::load(x + 3 * D + c), lanes);
                const F f = interleave_high<T>(T::load(x + D + c), T::load(x + 3 * D + c), lanes);
                const F o[4] = {interleave_low<T>(a, e, lanes), interleave_high<T>(a, e, lanes),
                                interleave_low<T>(b, f, lanes), interleave_high<T>(b, f, lanes)};
                // Column c + i of o[i / (L / 4)], floats 4 (i mod L / 4) on.
                float* at = line + c * step;
                for (std::size_t i = 0; i < 4; ++i) {
                    const char* from = reinterpret_cast<const char*>(&o[i]);
                    for (std::size_t k = 0; k < L / 4; ++k, at += step) __builtin_memcpy(at, from + 16 * k, 16);
                }
                if (c + L == C) break;
            }
        }
    }

    // Lanes p, p + 4, p + 8, p + 12 of v: the four slots of period p.
    template <std::size_t P, std::size_t... J>
    static void store_period(float* out, F v, std::index_sequence<J...>) noexcept {
        const auto w = __builtin_shufflevector(v, v, static_cast<int>(P + 4 * J)...);
        __builtin_memcpy(out, &w, sizeof w);
    }

    // Slots l < m of each period of one vector: lane 4 l + p to out[p up + l].
    static void store_quad(float* out, F acc, std::size_t up, std::size_t m) noexcept {
        static_assert(L == quad_lanes);
#if __has_builtin(__builtin_shufflevector)
        if (m == Q4) {
            constexpr auto slots = std::make_index_sequence<Q4>{};
            store_period<0>(out, acc, slots);
            store_period<1>(out + up, acc, slots);
            store_period<2>(out + 2 * up, acc, slots);
            store_period<3>(out + 3 * up, acc, slots);
            return;
        }
#endif
        float lane[L];
        T::store(lane, acc);
        for (std::size_t p = 0; p < 4; ++p)
            for (std::size_t l = 0; l < m; ++l) out[p * up + l] = lane[4 * l + p];
    }

    // One quad group: `rows` rows of 4 floats, one per slot, from c, slot l spread over lanes
    // 4 l + p; row r multiplies, in set v, column top - r of the line (floats top - r step
    // + 4 v). Slots l < m of period p of set v go to out[(4 v + p) up + l].
    struct Quad {
        const float* c;
        std::size_t rows;
        const float* top;
        float* out;
        std::size_t m;
    };

    // NG groups times V sets at once: the rows all groups use together, then each one's
    // last rows.
    template <std::size_t NG, std::size_t V>
    static void quad_group(const Quad* g, std::size_t step, std::size_t up) noexcept {
        F acc[NG][V];
        std::size_t rows = g[0].rows;
        for (std::size_t i = 0; i < NG; ++i) {
            for (std::size_t v = 0; v < V; ++v) acc[i][v] = T::splat(0.0f);
            rows = g[i].rows < rows ? g[i].rows : rows;
        }
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t i = 0; i < NG; ++i) {
                const F k = T::spread4(g[i].c + r * 4);
                const float* x = g[i].top - r * step;
                for (std::size_t v = 0; v < V; ++v) acc[i][v] = acc[i][v] + k * T::broadcast4(x + 4 * v);
            }
        for (std::size_t i = 0; i < NG; ++i) {
            for (std::size_t r = rows; r < g[i].rows; ++r) {
                const F k = T::spread4(g[i].c + r * 4);
                const float* x = g[i].top - r * step;
                for (std::size_t v = 0; v < V; ++v) acc[i][v] = acc[i][v] + k * T::broadcast4(x + 4 * v);
            }
            for (std::size_t v = 0; v < V; ++v) store_quad(g[i].out + 4 * v * up, acc[i][v], up, g[i].m);
        }
    }

    // 4 sets whole periods, the first output slot 0 waiting for input i0, to out
    // (quad_min_sets <= sets <= quad_sets): group by group of four slots, each row shared by
    // the sets, two groups side by side where four sets leave the adder short. Out of line,
    // like quad() that calls it, so that no loop around it gives up its registers.
    static_assert(quad_max_sets <= US);
    [[gnu::noinline]] static void quad_run(const QuadJob& job, std::size_t i0, std::size_t sets, float* out,
                                           Prefetch& ahead) noexcept {
        quad_split(job, i0, sets);
        const StaggeredJob& j = job.staggered;
        const std::int32_t* E = j.schedule;
        const std::size_t up = j.period, step = 4 * sets;
        with_vectors<quad_max_sets, quad_min_sets>(sets, [&](auto V) {
            constexpr std::size_t NV = decltype(V)::value, NG = NV >= 5 ? 1 : 2;
            Quad queue[NG];
            std::size_t queued = 0;
            for (std::size_t first = 0, g = 0; first < up; first += Q4, ++g) {
                const std::size_t m = up - first < Q4 ? up - first : Q4, last = first + m - 1;
                const std::size_t rows = j.taps + static_cast<std::size_t>(E[last] - E[first]);
                const float* top = job.line + step * (static_cast<std::size_t>(E[last] - E[0]) + j.taps - 1);
                queue[queued++] = {job.rows + std::size_t{job.first_row[g]} * Q4, rows, top, out + first, m};
                if (queued == NG) {
                    ahead.step();
                    quad_group<NG, NV>(queue, step, up);
                    queued = 0;
                }
            }
            if (queued)
                with_vectors<NG>(queued, [&](auto W) { quad_group<decltype(W)::value, NV>(queue, step, up); });
        });
    }

    // Over the staggered rows with a quad line: the outputs up to the first whole period
    // and those after the last run of the quad rows go over the staggered rows, as jobs
    // of their own, so that the staggered loops are compiled as they are without the quad
    // rows (with the runs inside them, calls that never take a run are slower:
    // kernels_bench's converter 20 ms cases).
    [[gnu::noinline]] static void quad(const QuadJob& job) noexcept {
        const StaggeredJob& j = job.staggered;
        const std::int32_t* E = j.schedule;
        const std::size_t up = j.period, run = quad_min_sets * Q4 * up;
        std::size_t o = j.slot ? up - j.slot : 0;
        // The input the period after the first output's begins at.
        std::size_t base = j.first - static_cast<std::size_t>(E[j.slot]) + (j.slot ? j.period_inputs : 0);
        if (o >= j.count || j.count - o < run) return StaggeredPath<T>::staggered(j);
        if (o) {
            StaggeredJob s = j;
            s.count = o;
            s.ahead = {};
            StaggeredPath<T>::staggered(s);
        }
        Prefetch ahead(j.ahead, (j.count - o) / run * ((up + Q4 - 1) / Q4));
        while (j.count - o >= run) {
            std::size_t sets = (j.count - o) / (Q4 * up);
            if (sets > job.sets) sets = job.sets;
            quad_run(job, base + static_cast<std::size_t>(E[0]), sets, j.out + o, ahead);
            o += sets * Q4 * up;
            base += sets * Q4 * j.period_inputs;
        }
        if (o < j.count) {
            StaggeredJob s = j;
            s.first = base + static_cast<std::size_t>(E[0]);
            s.slot = 0;
            s.count = j.count - o;
            s.out = j.out + o;
            s.ahead = {};
            StaggeredPath<T>::staggered(s);
        }
    }

};

}  // namespace
}  // namespace sonoweave::fir
