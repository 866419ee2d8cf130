// The FIR on AVX-512. Compiled with F, BW, DQ and VL enabled (CMakeLists.txt); runs only
// where the CPU has them.
#include "../simd/avx512.hpp"
#include "entries.hpp"

namespace sonoweave::simd {

extern const FirKernels avx512_fir = fir_entries<Avx512>;

}  // namespace sonoweave::simd
