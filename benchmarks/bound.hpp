// The compute bound of a fixed-order FIR on this CPU: per output, `taps` multiplies and
// `taps` adds (no FMA), one output per lane, four independent vectors in flight,
// coefficients and input from L1. AVX-512 (16 lanes) where the CPU has it, else AVX2
// (8 lanes). Header-only, so the kernel benchmark measures it in the same run.
#pragma once

#include <immintrin.h>

#include <chrono>

namespace sonoweave::bench {

__attribute__((target("avx512f"), noinline)) inline float bound_run512(const float* c, const float* x,
                                                                     int taps, int blocks) {
    __m512 keep = _mm512_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const float* w = x + (b & 15) * 64;
        __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < taps; ++k) {
            __m512 ck = _mm512_set1_ps(c[k]);
            a0 = _mm512_add_ps(a0, _mm512_mul_ps(ck, _mm512_loadu_ps(w + k)));
            a1 = _mm512_add_ps(a1, _mm512_mul_ps(ck, _mm512_loadu_ps(w + k + 16)));
            a2 = _mm512_add_ps(a2, _mm512_mul_ps(ck, _mm512_loadu_ps(w + k + 32)));
            a3 = _mm512_add_ps(a3, _mm512_mul_ps(ck, _mm512_loadu_ps(w + k + 48)));
        }
        keep = _mm512_add_ps(keep, _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
    }
    float lanes[16];
    _mm512_storeu_ps(lanes, keep);
    return lanes[0] + lanes[15];
}

__attribute__((target("avx2"), noinline)) inline float bound_run256(const float* c, const float* x,
                                                                  int taps, int blocks) {
    __m256 keep = _mm256_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const float* w = x + (b & 15) * 32;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int k = 0; k < taps; ++k) {
            __m256 ck = _mm256_set1_ps(c[k]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(ck, _mm256_loadu_ps(w + k)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(ck, _mm256_loadu_ps(w + k + 8)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(ck, _mm256_loadu_ps(w + k + 16)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(ck, _mm256_loadu_ps(w + k + 24)));
        }
        keep = _mm256_add_ps(keep, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, keep);
    return lanes[0] + lanes[7];
}

inline bool bound_has_avx512() { return __builtin_cpu_supports("avx512f"); }

// Lanes per vector of the bound loop on this CPU.
inline int bound_lanes() { return bound_has_avx512() ? 16 : 8; }

// One timing of the loop: ns per output. Needs AVX2 at least.
inline double bound_once(int taps, int blocks = 50000) {
    static float c[1024], x[16 * 64 + 1024 + 64];
    for (float& v : c) v = 0.001f;
    for (float& v : x) v = 0.5f;
    static volatile float sink = 0;
    const bool wide = bound_has_avx512();
    const auto t0 = std::chrono::steady_clock::now();
    sink = sink + (wide ? bound_run512(c, x, taps, blocks) : bound_run256(c, x, taps, blocks));
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return ns / (blocks * 4.0 * bound_lanes());
}

}  // namespace sonoweave::bench
