// One target's FIR kernels: the table of entries (entries.hpp) over the target's lane
// traits. CMakeLists.txt compiles this file once per target of the list in
// ../simd/targets.hpp, with that target's flags and SONOWEAVE_TARGET (its id),
// SONOWEAVE_LANES (its lane traits) and SONOWEAVE_LANES_HEADER set; the code runs only
// where the CPU has what the flags enable.
#include SONOWEAVE_LANES_HEADER
#include "../simd/targets.hpp"
#include "entries.hpp"

namespace sonoweave::fir {

extern const Kernels SONOWEAVE_TARGET_SYMBOL(SONOWEAVE_TARGET, kernels) = entries<simd::SONOWEAVE_LANES>;

}  // namespace sonoweave::fir
