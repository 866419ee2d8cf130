// AVX-512 (F, BW, DQ, VL) lanes: 16 floats, vector permutes and gathers. Included only
// by the translation units compiled with those extensions (the *_avx512.cpp files),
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
    static F gather(const float* p, I d) noexcept {
        return F(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, __m512i(d), p, 4));
    }
};

}  // namespace
}  // namespace sonoweave::simd
