// The FIR on AVX2. Compiled with AVX2 enabled (CMakeLists.txt); runs only where the CPU has it.
#include "../simd/avx2.hpp"
#include "entries.hpp"

namespace sonoweave::simd {

extern const FirKernels avx2_fir = fir_entries<Avx2>;

}  // namespace sonoweave::simd
