// Downmix and encoding on AVX-512. Compiled with F, BW, DQ and VL enabled (CMakeLists.txt).
#include "../simd/avx512.hpp"
#include "pcm.hpp"

namespace sonoweave::simd {

extern const PcmKernels avx512_pcm = pcm_entries<PcmBody<Avx512>>;

}  // namespace sonoweave::simd
