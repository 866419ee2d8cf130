// What every FIR kernel path shares: the lane traits it is written against, the rule of
// summation, and the vector helpers. Each path's body is in a header of its own
// (polyphase.hpp, periods.hpp, staggered.hpp, quad.hpp, interpolation.hpp, spread.hpp,
// decimation.hpp, split.hpp), compiled once per target by ../convert/target.cpp with that
// target's lane traits.
//
// Lanes are outputs: each lane sums its own output in tap order, y = y + c[k] * x[i - k]
// from k = 0 with y = +0.0, a product rounded before its addition (the build has
// -ffp-contract=off), so every lane width gives the bits of the one-lane body.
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

namespace sonoweave::fir {
namespace {

// Vectors in flight per group where a path names no other count: four independent sums
// hide the adder's latency.
inline constexpr std::size_t in_flight = 4;
static_assert(in_flight * max_lanes <= max_group);

// Lane j = lane J[j] of a then b (J[j] < 2 L); -1: any value. GCC 11 has only
// __builtin_shuffle, which takes the indices as a vector.
template <class T, int... J>
typename T::F shuffle(typename T::F a, typename T::F b) noexcept {
    static_assert(sizeof...(J) == T::lanes);
#if __has_builtin(__builtin_shufflevector)
    return __builtin_shufflevector(a, b, J...);
#else
    return __builtin_shuffle(a, b, typename T::I{(J < 0 ? 0 : J)...});
#endif
}

template <class T>
void store_first(float* out, typename T::F v, std::size_t n) noexcept {
    T::store_part(out, v, 0, n);
}

// Stores the first n outputs of V vectors, (V - 1) L < n <= V L.
template <class T, std::size_t V>
void store_group(float* out, const typename T::F (&acc)[V], std::size_t n) noexcept {
    constexpr std::size_t L = T::lanes;
    for (std::size_t v = 0; v + 1 < V; ++v) T::store(out + v * L, acc[v]);
    if (n == V * L)
        T::store(out + (V - 1) * L, acc[V - 1]);
    else
        store_first<T>(out + (V - 1) * L, acc[V - 1], n - (V - 1) * L);
}

// Calls run(std::integral_constant<size_t, v>) for a run-time v in [1, Max]: a
// call's last vectors go as one group, not one latency-bound vector at a time.
template <std::size_t Max = in_flight, std::size_t V = 1, class Run>
void with_vectors(std::size_t v, Run&& run) noexcept {
    if constexpr (V < Max)
        if (v > V) return with_vectors<Max, V + 1>(v, run);
    run(std::integral_constant<std::size_t, V>{});
}

// Lanes J / 2 of a and b in turn (interleave_low), or lanes L / 2 + J / 2 (interleave_high).
template <class T, std::size_t... J>
typename T::F interleave_low(typename T::F a, typename T::F b, std::index_sequence<J...>) noexcept {
    constexpr std::size_t L = T::lanes;
    return shuffle<T, static_cast<int>(J % 2 ? L + J / 2 : J / 2)...>(a, b);
}
template <class T, std::size_t... J>
typename T::F interleave_high(typename T::F a, typename T::F b, std::index_sequence<J...>) noexcept {
    constexpr std::size_t L = T::lanes;
    return shuffle<T, static_cast<int>(J % 2 ? L + L / 2 + J / 2 : L / 2 + J / 2)...>(a, b);
}

// Lane j of r[p] becomes lane p of r[j]: log2 L rounds of interleaving r[i] with r[i + L/2].
template <class T>
void transpose(typename T::F (&r)[T::lanes]) noexcept {
    constexpr std::size_t L = T::lanes;
    if constexpr (L > 1) {
        constexpr auto lanes = std::make_index_sequence<L>{};
        for (std::size_t round = 1; round < L; round *= 2) {
            typename T::F t[L];
            for (std::size_t i = 0; i < L / 2; ++i) {
                t[2 * i] = interleave_low<T>(r[i], r[i + L / 2], lanes);
                t[2 * i + 1] = interleave_high<T>(r[i], r[i + L / 2], lanes);
            }
            for (std::size_t i = 0; i < L; ++i) r[i] = t[i];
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

}  // namespace
}  // namespace sonoweave::fir
