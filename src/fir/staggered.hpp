// General ratio over the table's staggered rows, lanes = slots (FirPath::staggered;
// StaggeredJob). Each group of staggered_slots slots holds taps + span rows; one row times
// one broadcast input advances every slot of the group by one tap in tap order. A slice
// is L slots of one group; slices go US at a time, and a slice of a run of whole periods
// goes through up to US periods sharing each row load.
//
// Preconditions: vector lanes (L > 1), L divides staggered_slots; the job's period and
// period_inputs are the staggered copy's, not the ratio's up and down. Reads x from the
// oldest input the first output's window holds up to the input the last output waits
// for; writes out[0, count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct StaggeredPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;
    static constexpr std::size_t G = staggered_slots;

    // Up to L consecutive outputs of one slice of slots [a, a + L), a % L == 0, all in one
    // period: its lanes [lo, hi), written from out on. Row r of the slice's group
    // multiplies input top - r, where top is the input the last lane waits for; the rows
    // before and after those the lanes use are skipped, so no read leaves their windows.
    struct Slice {
        const float* c;    // the first row used, at lane 0 of the slice
        const float* top;
        std::size_t rows;
        float* out;        // lane l is out[l - lo]
        std::size_t lo, hi;
    };

    static Slice slice(const StaggeredJob& j, std::size_t a, std::size_t lo, std::size_t hi,
                       std::size_t top, float* out) noexcept {
        const std::int32_t* E = j.schedule;
        const std::size_t first = a / G * G, last = (first + G < j.period ? first + G : j.period) - 1;
        const std::size_t skip = static_cast<std::size_t>(E[last] - E[a + hi - 1]);
        return {j.rows + (std::size_t{j.first_row[a / G]} + skip) * G + (a - first), j.x + top,
                static_cast<std::size_t>(E[a + hi - 1] - E[a + lo]) + j.taps, out, lo, hi};
    }

    static void store_slice(const Slice& t, F acc) noexcept {
        if (t.lo == 0 && t.hi == L)
            T::store(t.out, acc);
        else
            T::store_part(t.out, acc, t.lo, t.hi - t.lo);
    }

    // V slices at once: the rows all of them use together, then each one's last rows.
    template <std::size_t V>
    static void staggered_group(const Slice* t) noexcept {
        F acc[V];
        std::size_t rows = t[0].rows;
        for (std::size_t v = 0; v < V; ++v) {
            acc[v] = T::splat(0.0f);
            rows = t[v].rows < rows ? t[v].rows : rows;
        }
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t v = 0; v < V; ++v) acc[v] = acc[v] + T::load(t[v].c + r * G) * T::splat(*(t[v].top - r));
        for (std::size_t v = 0; v < V; ++v) {
            for (std::size_t r = rows; r < t[v].rows; ++r)
                acc[v] = acc[v] + T::load(t[v].c + r * G) * T::splat(*(t[v].top - r));
            store_slice(t[v], acc[v]);
        }
    }

    // One slice in V successive periods, sharing each row: period v reads down v inputs
    // later and writes up v outputs later.
    template <std::size_t V>
    static void staggered_periods(const Slice& t, std::size_t down, std::size_t up) noexcept {
        F acc[V];
        const float* top[V];
        for (std::size_t v = 0; v < V; ++v) {
            acc[v] = T::splat(0.0f);
            top[v] = t.top + v * down;
        }
        for (std::size_t r = 0; r < t.rows; ++r) {
            const F c = T::load(t.c + r * G);
            for (std::size_t v = 0; v < V; ++v) acc[v] = acc[v] + c * T::splat(*(top[v] - r));
        }
        for (std::size_t v = 0; v < V; ++v) {
            Slice s = t;
            s.out += v * up;
            store_slice(s, acc[v]);
        }
    }

    // Eight slices, or eight periods of one slice, in flight: four leave the adder's latency
    // showing (kernels_bench: 44100 -> 48000, converter 20 ms).
    static constexpr std::size_t US = 8;

    // The outputs a slice at a time: output o of the job is slot (slot + o) mod up, and
    // slot s of the p-th period from the first output's waits for input
    // first + p down + E[s] - E[slot]. Runs of two or more whole periods go slice by
    // slice, up to US periods sharing each row; the other slices, and a period left over
    // from such a run, go US at a time.
    static void staggered(const StaggeredJob& j) noexcept {
        const std::int32_t* E = j.schedule;
        const std::size_t up = j.period;
        std::size_t o = 0, a = j.slot / L * L, lo = j.slot - a, base = j.first - static_cast<std::size_t>(E[j.slot]);
        Slice queue[US];
        std::size_t queued = 0;
        Prefetch ahead(j.ahead, j.count / (US * L));
        auto push = [&](const Slice& t) {
            queue[queued++] = t;
            if (queued == US) {
                ahead.step();
                staggered_group<US>(queue);
                queued = 0;
            }
        };
        while (o < j.count) {
            if (a == 0 && lo == 0 && j.count - o >= 2 * up) {
                const std::size_t periods = (j.count - o) / up;
                for (std::size_t b = 0; b < up; b += L) {
                    const std::size_t hi = up - b < L ? up - b : L;
                    for (std::size_t q = 0; q < periods; q += US) {
                        const Slice t = slice(j, b, 0, hi, base + q * j.period_inputs + static_cast<std::size_t>(E[b + hi - 1]),
                                              j.out + o + q * up + b);
                        if (periods - q == 1) {
                            push(t);
                        } else {
                            ahead.step();
                            with_vectors<US>(periods - q < US ? periods - q : US,
                                             [&](auto V) { staggered_periods<decltype(V)::value>(t, j.period_inputs, up); });
                        }
                    }
                }
                o += periods * up;
                base += periods * j.period_inputs;
                continue;
            }
            std::size_t hi = up - a < L ? up - a : L;
            if (hi - lo > j.count - o) hi = lo + (j.count - o);
            push(slice(j, a, lo, hi, base + static_cast<std::size_t>(E[a + hi - 1]), j.out + o));
            o += hi - lo;
            lo = 0;
            a += L;
            if (a >= up) {
                a = 0;
                base += j.period_inputs;
            }
        }
        if (queued) with_vectors<US>(queued, [&](auto V) { staggered_group<decltype(V)::value>(queue); });
    }

};

}  // namespace
}  // namespace sonoweave::fir
