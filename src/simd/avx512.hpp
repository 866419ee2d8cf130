// AVX-512 (F, BW, DQ, VL): 16 lanes, vector permutes and gathers. This file alone is
// compiled with those extensions enabled; it runs only where the CPU has them.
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

constexpr char name[] = "avx512";

}  // namespace

extern const Kernels avx512_kernels = Entries<Avx512, PcmBody<Avx512>, name>::kernels;

}  // namespace sonoweave::simd
