// The FIR on the baseline target: 4 lanes of plain vector extensions, compiled with
// the build's own flags (SSE2 on x86-64, whatever the architecture's baseline is elsewhere).
#include "../simd/lanes.hpp"
#include "entries.hpp"

namespace sonoweave::simd {

extern const FirKernels portable_fir = fir_entries<VectorLanes<4>>;

}  // namespace sonoweave::simd
