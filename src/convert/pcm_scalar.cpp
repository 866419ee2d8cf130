// Downmix and encoding one sample at a time: the definition every target matches.
#include "../simd/lanes.hpp"
#include "pcm.hpp"

namespace sonoweave::simd {

extern const PcmKernels scalar_pcm = pcm_entries<ScalarPcm>;

}  // namespace sonoweave::simd
