// Downmix and encoding on the baseline target: 4 lanes of plain vector extensions.
#include "../simd/lanes.hpp"
#include "pcm.hpp"

namespace sonoweave::simd {

extern const PcmKernels portable_pcm = pcm_entries<PcmBody<VectorLanes<4>>>;

}  // namespace sonoweave::simd
