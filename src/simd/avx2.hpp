// AVX2 lanes: 8 floats, vector permutes and gathers. Included only by the translation
// units compiled with AVX2 (the avx2 target's units), which run only where the CPU has it.
#pragma once

#include <immintrin.h>

#include "lanes.hpp"

namespace sonoweave::simd {
namespace {

struct Avx2 : VectorLanes<8> {
    static constexpr std::size_t reach = 16;
    static F permute1(const float* p, I d) noexcept {
        return F(_mm256_permutevar8x32_ps(_mm256_loadu_ps(p), __m256i(d)));
    }
    static F permute2(const float* p, I d) noexcept {
        // permutevar8x32 reads the low three bits of each index.
        const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), __m256i(d));
        const __m256 high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 8), __m256i(d));
        return F(_mm256_blendv_ps(low, high, __m256(d > 7)));
    }
    // One permute and one masked store, as on AVX-512: no copy through the stack.
    [[gnu::always_inline]] static void store_part(float* p, F v, std::size_t lo, std::size_t n) noexcept {
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i from = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(lo)));
        const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lanes);
        _mm256_maskstore_ps(p, keep, _mm256_permutevar8x32_ps(__m256(v), from));
    }
    // One sign extension of the whole vector, as in Avx512::widen.
    static I widen(S16 v) noexcept { return I(_mm256_cvtepi16_epi32(__m128i(v))); }
    static F gather(const float* p, I d) noexcept { return F(_mm256_i32gather_ps(p, __m256i(d), 4)); }
};

}  // namespace
}  // namespace sonoweave::simd
