// Downmix and encoding on AVX2. Compiled with AVX2 enabled (CMakeLists.txt).
#include "../simd/avx2.hpp"
#include "pcm.hpp"

namespace sonoweave::simd {

extern const PcmKernels avx2_pcm = pcm_entries<PcmBody<Avx2>>;

}  // namespace sonoweave::simd
