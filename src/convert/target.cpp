// One target's kernel set: the FIR entries (../fir/entries.hpp) and the downmix and
// encoding entries (pcm.hpp) over the target's lane traits. CMakeLists.txt compiles this
// file once per target of the list in ../simd/targets.hpp, with that target's flags and
// SONOWEAVE_TARGET (its id), SONOWEAVE_LANES (its lane traits) and SONOWEAVE_LANES_HEADER
// set; the code runs only where the CPU has what the flags enable.
#include SONOWEAVE_LANES_HEADER
#include "../fir/entries.hpp"
#include "../simd/targets.hpp"
#include "kernel_set.hpp"
#include "pcm.hpp"

namespace sonoweave {

extern const KernelSet SONOWEAVE_TARGET_SYMBOL(SONOWEAVE_TARGET, kernels) = {
    .fir = fir::entries<simd::SONOWEAVE_LANES>,
    .pcm = convert::pcm_entries_for<simd::SONOWEAVE_LANES>,
};

}  // namespace sonoweave
