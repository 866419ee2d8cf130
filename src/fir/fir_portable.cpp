// The baseline target: 4 lanes of plain vector extensions, compiled with the build's
// own flags (SSE2 on x86-64, whatever the architecture's baseline is elsewhere).
#include "lanes.hpp"

namespace sonoweave::simd {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr char name[] = "sse2";
#else
constexpr char name[] = "portable";
#endif

}  // namespace

extern const Kernels portable_kernels = Entries<VectorLanes<4>, PcmBody<VectorLanes<4>>, name>::kernels;

}  // namespace sonoweave::simd
