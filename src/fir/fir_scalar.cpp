// One lane: the plain scalar path every other target must match bit for bit.
#include "lanes.hpp"

namespace sonoweave::simd {
namespace {

constexpr char name[] = "scalar";

}  // namespace

extern const Kernels scalar_kernels = Entries<ScalarLanes, ScalarPcm, name>::kernels;

}  // namespace sonoweave::simd
