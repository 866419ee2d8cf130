// AVX-512 (F, BW, DQ, VL) lanes: 16 floats, vector permutes and gathers. Included only
// by the translation units compiled with those extensions (the avx512 target's units),
// which run only where the CPU has them.
#pragma once

#include <immintrin.h>

#include "lanes.hpp"

namespace sonoweave::simd {
namespace {

// The masked forms with an all-ones mask: the plain ones start from an undefined
// register, which GCC 12 warns about.
struct Avx512 : VectorLanes<16> {
    static constexpr std::size_t reach = 32;
    static F permute1(const float* p, I d) noexcept {
        return F(_mm512_maskz_permutexvar_ps(0xFFFF, __m512i(d), _mm512_loadu_ps(p)));
    }
    static F permute2(const float* p, I d) noexcept {
        return F(_mm512_permutex2var_ps(_mm512_loadu_ps(p), __m512i(d), _mm512_loadu_ps(p + 16)));
    }
    // One permute and one masked store: no copy through the stack.
    [[gnu::always_inline]] static void store_part(float* p, F v, std::size_t lo, std::size_t n) noexcept {
        const __m512i from = _mm512_add_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                              _mm512_set1_epi32(static_cast<int>(lo)));
        const auto keep = static_cast<__mmask16>((std::uint32_t{1} << n) - 1);
        _mm512_mask_storeu_ps(p, keep, _mm512_maskz_permutexvar_ps(0xFFFF, from, __m512(v)));
    }
    static F broadcast4(const float* p) noexcept { return F(_mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(p))); }
    static F spread4(const float* p) noexcept {
        const __m512i d = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
        return F(_mm512_maskz_permutexvar_ps(0xFFFF, d, _mm512_zextps128_ps512(_mm_loadu_ps(p))));
    }
    // One sign extension of the whole vector: GCC 12 otherwise widens each half
    // separately and joins them, three shuffles more per 16 samples.
    static I widen(S16 v) noexcept { return I(_mm512_maskz_cvtepi16_epi32(0xFFFF, __m256i(v))); }
    static F gather(const float* p, I d) noexcept {
        return F(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, __m512i(d), p, 4));
    }
};

}  // namespace
}  // namespace sonoweave::simd
