// The kernels the tests run: every target this CPU supports, and emulated 16- and 8-lane
// targets built from the baseline's portable lanes (simd::EmulatedLanes), which take the
// paths of a target with permutes of that width on any host.
#pragma once

#include <vector>

#include "convert/convert.hpp"
#include "fir/fir.hpp"

namespace sonoweave::test {

struct KernelSet {
    const char* name;
    const fir::Kernels* fir;
    const convert::PcmKernels* pcm;
};

// Best first: the supported targets in their order, then "emulated16" and "emulated8";
// "scalar" last.
std::vector<KernelSet> kernel_sets();

const KernelSet& scalar_set();

}  // namespace sonoweave::test
