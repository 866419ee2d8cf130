// The one body of the FIR kernels, compiled once per target by the target_*.cpp files
// with that target's lane traits. Lanes are outputs: each lane sums its own output in
// tap order, y = y + c[k] * x[i - k] from k = 0 with y = +0.0, a product rounded before
// its addition (the build has -ffp-contract=off), so every lane width gives the bits
// of the one-lane body.
//
// Included only by the target translation units, and everything here is in an unnamed
// namespace: each target keeps its own copy, and the linker can never hand code
// compiled for one target to another.
//
// Lane traits T supply:
//   lanes                     floats per vector, L
//   F, I                      L floats, L int32 (plain float and int32 when L == 1)
//   load(p), store(p, v)      L floats, unaligned
//   store_part(p, v, lo, n)   lanes [lo, lo + n) of v to p[0, n), lo + n <= L
//   splat(v), loadi(p), splati(v)
//   broadcast4(p)             16 lanes only: p[0, 4) four times over
//   spread4(p)                16 lanes only: lane j = p[j / 4]
//   permute1(p, d)            lane j = p[d[j]] for d[j] < L; reads p[0, L)
//   permute2(p, d)            lane j = p[d[j]] for d[j] < 2 L; reads p[0, 2 L)
//   reach                     the largest span the permutes cover: 2 L, L, or 0 when the
//                             target has none worth using
//   gather(p, d)              lane j = p[d[j]], any d[j]
//   min(a, b)                 lane-wise minimum of two I
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "jobs.hpp"

namespace sonoweave::simd {
namespace {

template <class T>
struct FirBody {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;
    // Vectors in flight per group: four independent sums hide the adder's latency.
    static constexpr std::size_t U = 4;
    static_assert(U * L <= max_group);

    // Lane j = lane J[j] of a then b (J[j] < 2 L); -1: any value. GCC 11 has only
    // __builtin_shuffle, which takes the indices as a vector.
    template <int... J>
    static F shuffle(F a, F b) noexcept {
        static_assert(sizeof...(J) == L);
#if __has_builtin(__builtin_shufflevector)
        return __builtin_shufflevector(a, b, J...);
#else
        return __builtin_shuffle(a, b, I{(J < 0 ? 0 : J)...});
#endif
    }

    static void store_first(float* out, F v, std::size_t n) noexcept { T::store_part(out, v, 0, n); }

    // Stores the first n outputs of V vectors, (V - 1) L < n <= V L.
    template <std::size_t V>
    static void store_group(float* out, const F (&acc)[V], std::size_t n) noexcept {
        for (std::size_t v = 0; v + 1 < V; ++v) T::store(out + v * L, acc[v]);
        if (n == V * L)
            T::store(out + (V - 1) * L, acc[V - 1]);
        else
            store_first(out + (V - 1) * L, acc[V - 1], n - (V - 1) * L);
    }

    // Calls run(std::integral_constant<size_t, v>) for a run-time v in [1, Max]: a
    // call's last vectors go as one group, not one latency-bound vector at a time.
    template <std::size_t Max = U, std::size_t V = 1, class Run>
    static void with_vectors(std::size_t v, Run&& run) noexcept {
        if constexpr (V < Max)
            if (v > V) return with_vectors<Max, V + 1>(v, run);
        run(std::integral_constant<std::size_t, V>{});
    }

    // ---- general ratio: lanes = consecutive outputs, rows by slot -------------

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
                    const F t0 = shuffle<0, 4, 1, 5>(w[0], w[1]);
                    const F t1 = shuffle<0, 4, 1, 5>(w[2], w[3]);
                    const F t2 = shuffle<2, 6, 3, 7>(w[0], w[1]);
                    const F t3 = shuffle<2, 6, 3, 7>(w[2], w[3]);
                    acc[v] = acc[v] + T::load(row[v] + k * W) * shuffle<2, 3, 6, 7>(t2, t3);
                    acc[v] = acc[v] + T::load(row[v] + (k + 1) * W) * shuffle<0, 1, 4, 5>(t2, t3);
                    acc[v] = acc[v] + T::load(row[v] + (k + 2) * W) * shuffle<2, 3, 6, 7>(t0, t1);
                    acc[v] = acc[v] + T::load(row[v] + (k + 3) * W) * shuffle<0, 1, 4, 5>(t0, t1);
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
                    store_group(out, acc, m);
                });
            }
            out += m;
            left -= m;
            if (left) polyphase_advance(j, i0, s0, m);
        }
    }

    // ---- general ratio over whole periods: lanes = periods, line split by residue ----

    // Lane j of r[p] becomes lane p of r[j]: log2 L rounds of interleaving r[i] with r[i + L/2].
    template <std::size_t... J>
    static F interleave_low(F a, F b, std::index_sequence<J...>) noexcept {
        return shuffle<static_cast<int>(J % 2 ? L + J / 2 : J / 2)...>(a, b);
    }
    template <std::size_t... J>
    static F interleave_high(F a, F b, std::index_sequence<J...>) noexcept {
        return shuffle<static_cast<int>(J % 2 ? L + L / 2 + J / 2 : L / 2 + J / 2)...>(a, b);
    }
    static void transpose(F (&r)[L]) noexcept {
        if constexpr (L > 1) {
            constexpr auto lanes = std::make_index_sequence<L>{};
            for (std::size_t round = 1; round < L; round *= 2) {
                F t[L];
                for (std::size_t i = 0; i < L / 2; ++i) {
                    t[2 * i] = interleave_low(r[i], r[i + L / 2], lanes);
                    t[2 * i + 1] = interleave_high(r[i], r[i + L / 2], lanes);
                }
                for (std::size_t i = 0; i < L; ++i) r[i] = t[i];
            }
        }
    }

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
            transpose(r);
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
                    transpose(r);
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

    // Touches the job's Ahead evenly over about `steps` steps of its work. Prefetching a
    // whole block's input at once waits on the line fill buffers like the loads it
    // replaces; spread out, it hides an input that comes from L3 (kernels_bench:
    // 48000 -> 16000, converter 1 s).
    class Prefetch {
    public:
        Prefetch(const Ahead& a, std::size_t steps) noexcept
            : at_(static_cast<const char*>(a.at)), lines_((a.bytes + 63) / 64),
              per_(steps ? (lines_ + steps - 1) / steps : 0) {}
        void step() noexcept {
            for (std::size_t i = 0; i < per_ && done_ < lines_; ++i, ++done_) __builtin_prefetch(at_ + 64 * done_, 0, 3);
        }

    private:
        const char* at_;
        std::size_t lines_, per_, done_ = 0;
    };

    // ---- general ratio over the staggered rows: lanes = slots, one input per row ----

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

    // ---- whole periods over the quad rows, 16 lanes: 4 slots by 4 periods ---------

    static constexpr std::size_t Q4 = quad_slots;
    static_assert(Q4 == 4);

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
                const F a = interleave_low(T::load(x + c), T::load(x + 2 * D + c), lanes);
                const F b = interleave_high(T::load(x + c), T::load(x + 2 * D + c), lanes);
                const F e = interleave_low(T::load(x + D + c), T::load(x + 3 * D + c), lanes);
                const F f = interleave_high(T::load(x + D + c), T::load(x + 3 * D + c), lanes);
                const F o[4] = {interleave_low(a, e, lanes), interleave_high(a, e, lanes),
                                interleave_low(b, f, lanes), interleave_high(b, f, lanes)};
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
        if (o >= j.count || j.count - o < run) return staggered(j);
        if (o) {
            StaggeredJob s = j;
            s.count = o;
            s.ahead = {};
            staggered(s);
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
            staggered(s);
        }
    }

    // Outputs lanes = consecutive outputs, fetched as How.
    template <Fetch How>
    static void polyphase(const PolyphaseJob& j) noexcept {
        polyphase_run<How>(j);
    }

    // Runs of L whole periods while the split stays inside the block's slack; the rest
    // fetched as How.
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
        if (j.count) polyphase_run<How>(j);
    }

    // ---- integer interpolation: lanes = phases of one input ----------------------

    // V tasks from (i, p) on: a task is L phases from p of input i. The last task of an
    // input may run past `up` into the padding of the rows; its extra lanes land on the
    // next input's outputs, which a later store overwrites. Only the block's last task
    // is cut to its valid lanes.
    template <std::size_t V>
    static void interpolation_group(const InterpolationJob& j, std::size_t& i, std::size_t& p,
                                    bool last) noexcept {
        const float* x[V];
        const float* row[V];
        float* out[V];
        std::size_t valid[V];
        F acc[V];
        for (std::size_t v = 0; v < V; ++v) {
            x[v] = j.x + i;
            row[v] = j.rows + p;
            out[v] = j.out + i * j.up + p;
            valid[v] = j.up - p < L ? j.up - p : L;
            acc[v] = T::splat(0.0f);
            p += L;
            if (p >= j.up) {
                p = 0;
                ++i;
            }
        }
        const std::size_t W = j.row_stride;
        for (std::size_t k = 0; k < j.taps; ++k)
            for (std::size_t v = 0; v < V; ++v)
                acc[v] = acc[v] + T::load(row[v] + k * W) * T::splat(*(x[v] - k));
        for (std::size_t v = 0; v + 1 < V; ++v) T::store(out[v], acc[v]);
        if (last)
            store_first(out[V - 1], acc[V - 1], valid[V - 1]);
        else
            T::store(out[V - 1], acc[V - 1]);
    }

    // ---- integer interpolation by a small factor: lanes = consecutive inputs -----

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
        return shuffle<pick<P, Q, S>(R)...>(t, phase);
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

    // Lanes = phases.
    static void interpolate(const InterpolationJob& j) noexcept {
        const std::size_t tasks = j.n * ((j.up + L - 1) / L);
        std::size_t i = 0, p = 0, t = 0;
        for (; tasks - t >= U; t += U) interpolation_group<U>(j, i, p, t + U == tasks);
        if (t < tasks)
            with_vectors(tasks - t, [&](auto V) { interpolation_group<decltype(V)::value>(j, i, p, true); });
    }

    // ---- integer decimation: lanes = consecutive outputs, line split by residue ----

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

    // decimation_group for a down D known when compiled: the taps go D at a time, tap
    // m D + i from line D - 1 - i at column top - m, with no test of the residue per tap
    // (kernels_bench: 48000 -> 8000, converter 1 s, on every target). Only the whole
    // groups take it; a call's last vectors keep the one loop for every down.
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

    // Windows of 2 L floats that together hold lanes j down, j < L, of a split vector:
    // up to four permutes merged by lane masks, where the target has the permutes.
    struct Deinterleave {
        std::size_t windows = 0;     // 0: gather instead
        std::size_t reads = 0;       // floats read from a vector's first input
        std::size_t base[4];
        I index[4];
        I mask[4];
    };

    static Deinterleave deinterleave(std::size_t down) noexcept {
        Deinterleave z;
        if constexpr (L > 1 && T::reach >= 2 * L) {
            const std::size_t span = (L - 1) * down + 1;
            if (span > 8 * L) return z;
            z.windows = (span + 2 * L - 1) / (2 * L);
            z.reads = span > 2 * L ? span : 2 * L;
            for (std::size_t c = 0; c < z.windows; ++c) {
                // The last window ends at the last lane's input, so no read goes past it.
                z.base[c] = c + 1 < z.windows ? c * 2 * L : z.reads - 2 * L;
                for (std::size_t j = 0; j < L; ++j) {
                    const std::size_t o = j * down;
                    const bool in = o >= z.base[c] && o < z.base[c] + 2 * L;
                    z.index[c][j] = in ? static_cast<std::int32_t>(o - z.base[c]) : 0;
                    z.mask[c][j] = in ? -1 : 0;
                }
            }
        }
        return z;
    }

    // Splits of down <= max_grouped take L down inputs at a time from a position of
    // residue 0, loaded once for all residues and taken apart in registers (unzip). One
    // residue at a time loaded every input down times (kernels_bench: 48000 -> 8000).
    static constexpr std::size_t max_grouped = 8;

    static constexpr std::size_t smallest_factor(std::size_t d) noexcept {
        std::size_t f = 2;
        while (d % f) ++f;
        return f;
    }

    // Lane j of step C of taking residue S of Q vectors w[0, Q): w[0] and w[1] give the
    // lanes whose input Q j + S lies in their 2 L floats (-1: not yet known); each later
    // step keeps the lanes so far (lane j of the first operand) and takes those in w[C].
    template <std::size_t Q, std::size_t S, std::size_t C>
    static constexpr int unzip_lane(std::size_t j) noexcept {
        const std::size_t o = Q * j + S;
        if constexpr (C == 1) return o < 2 * L ? static_cast<int>(o) : -1;
        return o >= C * L && o < (C + 1) * L ? static_cast<int>(L + o - C * L) : static_cast<int>(j);
    }
    template <std::size_t Q, std::size_t S, std::size_t C, std::size_t... J>
    static F unzip_step(F a, F b, std::index_sequence<J...>) noexcept {
        return shuffle<unzip_lane<Q, S, C>(J)...>(a, b);
    }

    // Residue S of the Q L inputs in w[0, Q): lane j = input Q j + S, in Q - 1 shuffles.
    template <std::size_t Q, std::size_t S>
    static F unzip_residue(const F* w) noexcept {
        F t = unzip_step<Q, S, 1>(w[0], w[1], std::make_index_sequence<L>{});
        [&]<std::size_t... C>(std::index_sequence<C...>) {
            ((t = unzip_step<Q, S, C + 2>(t, w[C + 2], std::make_index_sequence<L>{})), ...);
        }(std::make_index_sequence<Q - 2>{});
        return t;
    }

    // v[0, D) holds D L consecutive inputs; afterwards v[r] holds inputs j D + r, j < L.
    // One factor f of D at a time: each f vectors give the f residues of their inputs,
    // f - 1 shuffles each, and the sequence of each residue is split by D / f in turn;
    // (f - 1) shuffles per vector and factor in all, none of them masked: at down 6, 18
    // shuffles per six vectors where windows of 2 L floats took 18 permutes merged by 12
    // masks (kernels_bench: 48000 -> 16000, converter 1 s).
    template <std::size_t D>
    static void unzip(F* v) noexcept {
        if constexpr (D > 1) {
            constexpr std::size_t f = smallest_factor(D), M = D / f;
            static_assert(f <= L, "each lane's input lies within f vectors");
            F seq[f][M];
            for (std::size_t i = 0; i < M; ++i)
                [&]<std::size_t... S>(std::index_sequence<S...>) {
                    ((seq[S][i] = unzip_residue<f, S>(v + f * i)), ...);
                }(std::make_index_sequence<f>{});
            // Residue t of the sequence of residue s is residue f t + s of the whole.
            for (std::size_t s = 0; s < f; ++s) {
                unzip<M>(seq[s]);
                for (std::size_t t = 0; t < M; ++t) v[f * t + s] = seq[s][t];
            }
        }
    }

    // Splits whole groups of inputs from position at, at % D == 0; returns the inputs done.
    // Reads in[0, n) only.
    template <std::size_t D>
    static std::size_t split_groups(const float* in, std::size_t n, std::size_t at, float* lines,
                                    std::size_t stride) noexcept {
        float* dst = lines + at / D;
        std::size_t g = 0;
        for (; n - g >= D * L; g += D * L, dst += L) {
            F v[D];
            for (std::size_t r = 0; r < D; ++r) v[r] = T::load(in + g + r * L);
            unzip<D>(v);
            for (std::size_t r = 0; r < D; ++r) T::store(dst + r * stride, v[r]);
        }
        return g;
    }

    // Writes n inputs, the first at position `at`, to a line split by residue.
    static void split(const float* in, std::size_t n, std::size_t at, std::size_t down,
                      float* lines, std::size_t stride) noexcept {
        if constexpr (L > 1 && T::reach >= 2 * L) {
            if (down >= 2 && down <= max_grouped && n >= (down + 1) * L) {
                const std::size_t head = (down - at % down) % down;
                split_residues(in, head, at, down, lines, stride);
                std::size_t done = head;
                with_vectors<max_grouped>(down, [&](auto D) {
                    constexpr std::size_t d = decltype(D)::value;
                    if constexpr (d >= 2) done += split_groups<d>(in + head, n - head, at + head, lines, stride);
                });
                split_residues(in + done, n - done, at + done, down, lines, stride);
                return;
            }
        }
        split_residues(in, n, at, down, lines, stride);
    }

    // One residue at a time.
    static void split_residues(const float* in, std::size_t n, std::size_t at, std::size_t down,
                               float* lines, std::size_t stride) noexcept {
        I step;
        if constexpr (L == 1)
            step = 0;
        else
            for (std::size_t j = 0; j < L; ++j) step[j] = static_cast<std::int32_t>(j * down);
        const Deinterleave z = deinterleave(down);
        // Inputs first, first + down, ... share a line.
        for (std::size_t first = 0; first < n && first < down; ++first, ++at) {
            float* dst = lines + (at % down) * stride + at / down;
            const float* src = in + first;
            const std::size_t count = (n - first + down - 1) / down;
            std::size_t q = 0;
            if constexpr (L > 1 && T::reach >= 2 * L) {
                if (z.windows)
                    for (; q + L <= count && q * down + z.reads <= n - first; q += L) {
                        const float* p = src + q * down;
                        F v = T::permute2(p + z.base[0], z.index[0]);
                        for (std::size_t c = 1; c < z.windows; ++c)
                            v = z.mask[c] ? T::permute2(p + z.base[c], z.index[c]) : v;
                        T::store(dst + q, v);
                    }
            }
            for (; q + L <= count; q += L) T::store(dst + q, T::gather(src + q * down, step));
            for (; q < count; ++q) dst[q] = src[q * down];
        }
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
        if (j.down <= max_grouped)
            with_vectors<max_grouped>(j.down, groups);
        else
            groups(std::integral_constant<std::size_t, 1>{});
        if (left)
            with_vectors<UD + UT>((left + L - 1) / L, [&](auto V) {
                F acc[decltype(V)::value];
                decimation_group<decltype(V)::value>(j, top, acc);
                store_group(out, acc, left);
            });
    }
};

}  // namespace
}  // namespace sonoweave::simd
