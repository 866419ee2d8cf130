// One target's downmix and encoding: the entries of pcm.hpp over the target's lane
// traits, compiled once per target as ../fir/target.cpp is (CMakeLists.txt).
#include SONOWEAVE_LANES_HEADER
#include "../simd/targets.hpp"
#include "pcm.hpp"

namespace sonoweave::convert {

extern const PcmKernels SONOWEAVE_TARGET_SYMBOL(SONOWEAVE_TARGET, pcm) = pcm_entries_for<simd::SONOWEAVE_LANES>;

}  // namespace sonoweave::convert
