// One target's kernels, every layer's entry points together, and the lookup by target.
// Plain data only: the per-target units (target.cpp) include this.
#pragma once

#include "../fir/jobs.hpp"
#include "../simd/targets.hpp"
#include "pcm_kernels.hpp"

namespace sonoweave {

struct KernelSet {
    fir::Kernels fir;
    convert::PcmKernels pcm;
};

// The kernels built for a target, one object per target.
const KernelSet& kernel_set(const simd::Target& target) noexcept;

}  // namespace sonoweave
