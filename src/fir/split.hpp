// The decimation path's input side: n inputs from position `at` to a line split by
// residue, position P at lines[(P mod down) * stride + P / down]. Whole groups of
// down <= max_grouped take L down inputs at once and take them apart in registers; the
// rest go one residue at a time, through permutes where the target has them.
//
// Reads in[0, n); writes the n positions and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "vectors.hpp"

namespace sonoweave::fir {
namespace {

template <class T>
struct SplitPath {
    using F = typename T::F;
    using I = typename T::I;
    static constexpr std::size_t L = T::lanes;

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
        return shuffle<T, unzip_lane<Q, S, C>(J)...>(a, b);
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

};

}  // namespace
}  // namespace sonoweave::fir
