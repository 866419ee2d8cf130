// The FIR on one lane: the plain scalar path every other target must match bit for bit.
#include "../simd/lanes.hpp"
#include "entries.hpp"

namespace sonoweave::simd {

extern const FirKernels scalar_fir = fir_entries<ScalarLanes>;

}  // namespace sonoweave::simd
