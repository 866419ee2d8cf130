// Lane traits for the kernel bodies (../fir/vectors.hpp, ../convert/pcm.hpp): plain GCC
// vector extensions of N lanes and one plain lane. Included only by the per-target
// translation units; unnamed namespace, as in the bodies, so no target's code is ever
// linked into another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>


namespace sonoweave::simd {
namespace {

// The vector types of N lanes, spelled out per width (GCC drops a vector_size that
// depends on a template parameter).
template <std::size_t N>
struct VectorTypes;
#define SONOWEAVE_VECTOR_TYPES(N)                                        \
    template <>                                                          \
    struct VectorTypes<N> {                                              \
        typedef float F __attribute__((vector_size(4 * N)));             \
        typedef std::int32_t I __attribute__((vector_size(4 * N)));      \
        typedef std::int16_t S16 __attribute__((vector_size(2 * N)));    \
        typedef std::uint32_t U32 __attribute__((vector_size(4 * N)));   \
        typedef std::uint64_t U64 __attribute__((vector_size(8 * N)));   \
    };
SONOWEAVE_VECTOR_TYPES(4)
SONOWEAVE_VECTOR_TYPES(8)
SONOWEAVE_VECTOR_TYPES(16)
#undef SONOWEAVE_VECTOR_TYPES

// N lanes in GCC vector extensions; permutes and gathers load lane by lane. A target
// with vector permutes or gathers derives from it and replaces those.
template <std::size_t N>
struct VectorLanes {
    static constexpr std::size_t lanes = N;
    using F = typename VectorTypes<N>::F;
    using I = typename VectorTypes<N>::I;
    using S16 = typename VectorTypes<N>::S16;
    using U32 = typename VectorTypes<N>::U32;
    using U64 = typename VectorTypes<N>::U64;

    static constexpr std::size_t reach = 0;

    static F load(const float* p) noexcept {
        F v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(float* p, F v) noexcept { __builtin_memcpy(p, &v, sizeof v); }
    // Lanes [lo, lo + n) of v to p[0, n), lo + n <= N.
    static void store_part(float* p, F v, std::size_t lo, std::size_t n) noexcept {
        if (n == N) return store(p, v);
        float lane[N];
        __builtin_memcpy(lane, &v, sizeof v);
        copy_part(p, lane + lo, n);
    }
    // In pieces of fixed size: a copy loop of run-time length would become a string move
    // (GCC: rep movsq), whose start-up dwarfs a copy of a few floats. Out of line, with no vector
    // argument: it serves the last vector of a run, and its branches stay out of the
    // code of the loops around it.
    [[gnu::noinline]] static void copy_part(float* p, const float* from, std::size_t n) noexcept {
        if constexpr (N >= 16)
            if (n & 8) {
                __builtin_memcpy(p, from, 32);
                p += 8;
                from += 8;
            }
        if constexpr (N >= 8)
            if (n & 4) {
                __builtin_memcpy(p, from, 16);
                p += 4;
                from += 4;
            }
        if (n & 2) {
            __builtin_memcpy(p, from, 8);
            p += 2;
            from += 2;
        }
        if (n & 1) *p = *from;
    }
    // A broadcast spelled lane by lane (F{} + v would add +0.0, which is no copy of -0.0).
    static F splat(float v) noexcept { return splat(v, std::make_index_sequence<N>{}); }
    template <std::size_t... J>
    static F splat(float v, std::index_sequence<J...>) noexcept {
        return F{((void)J, v)...};
    }
    static I loadi(const std::int32_t* p) noexcept {
        I v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static I splati(std::int32_t v) noexcept { return I{} + v; }
    static I min(I a, I b) noexcept { return a < b ? a : b; }
    static F max(F a, F b) noexcept { return a > b ? a : b; }
    static F minf(F a, F b) noexcept { return a < b ? a : b; }
    static F gather(const float* p, I d) noexcept {
        F v;
        for (std::size_t j = 0; j < N; ++j) v[j] = p[d[j]];
        return v;
    }
    static F permute1(const float* p, I d) noexcept { return gather(p, d); }
    static F permute2(const float* p, I d) noexcept { return gather(p, d); }

    static S16 loadw(const std::uint8_t* p) noexcept {
        S16 v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    static I widen(S16 v) noexcept { return __builtin_convertvector(v, I); }
    static F to_float(I v) noexcept { return __builtin_convertvector(v, F); }
    static I to_int(F v) noexcept { return __builtin_convertvector(v, I); }
    static void storew(std::uint8_t* p, I v) noexcept {
        const S16 w = __builtin_convertvector(v, S16);
        __builtin_memcpy(p, &w, sizeof w);
    }
    static void storew2(std::uint8_t* p, I v) noexcept {
        const I w = (v & 0xFFFF) | (v << 16);
        __builtin_memcpy(p, &w, sizeof w);
    }
    static void storef2(std::uint8_t* p, F v) noexcept {
        U32 u;
        __builtin_memcpy(&u, &v, sizeof u);
        const U64 z = __builtin_convertvector(u, U64);
        const U64 w = z | (z << 32);
        __builtin_memcpy(p, &w, sizeof w);
    }
};

// N lanes of the build's baseline that stand in for a target with N-lane permutes: the
// permutes' reach, with each permute loaded lane by lane, and on 16 lanes the quad path's
// broadcasts. The tests build their emulated 8- and 16-lane targets from these, so that
// every kernel path runs on any host, under qemu and wine too.
template <std::size_t N>
struct EmulatedLanes : VectorLanes<N> {
    using typename VectorLanes<N>::F;
    static constexpr std::size_t reach = 2 * N;
    // p[0, 4) repeated across the N lanes; lane j = p[j % 4].
    static F broadcast4(const float* p) noexcept {
        F v;
        for (std::size_t j = 0; j < N; ++j) v[j] = p[j % 4];
        return v;
    }
    // Each of p[0, 4) in N / 4 neighbouring lanes; lane j = p[j / 4].
    static F spread4(const float* p) noexcept {
        F v;
        for (std::size_t j = 0; j < N; ++j) v[j] = p[j / 4];
        return v;
    }
};

// One lane: the plain scalar path.
struct ScalarLanes {
    static constexpr std::size_t lanes = 1;
    using F = float;
    using I = std::int32_t;
    static constexpr std::size_t reach = 1;

    static F load(const float* p) noexcept { return *p; }
    static void store(float* p, F v) noexcept { *p = v; }
    static void store_part(float* p, F v, std::size_t, std::size_t n) noexcept {
        if (n) *p = v;
    }
    static F splat(float v) noexcept { return v; }
    static I loadi(const std::int32_t* p) noexcept { return *p; }
    static I splati(std::int32_t v) noexcept { return v; }
    static I min(I a, I b) noexcept { return a < b ? a : b; }
    static F gather(const float* p, I d) noexcept { return p[d]; }
    static F permute1(const float* p, I d) noexcept { return p[d]; }
    static F permute2(const float* p, I d) noexcept { return p[d]; }
};

// The baseline and the one-lane targets' traits, by the names the target list's build
// gives them (CMakeLists.txt).
using Portable = VectorLanes<4>;
using Scalar = ScalarLanes;

}  // namespace
}  // namespace sonoweave::simd
