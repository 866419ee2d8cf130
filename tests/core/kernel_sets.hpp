// The kernels the tests run: every target this CPU supports, and emulated 16- and 8-lane
// targets built from the baseline's portable lanes (simd::EmulatedLanes), which take the
// paths of a target with permutes of that width on any host.
#pragma once

#include <vector>

#include "convert/convert.hpp"
#include "fir/fir.hpp"

namespace sonoweave::test {

struct NamedSet {
    const char* name;
    const KernelSet* set;
    const fir::Kernels* fir;          // &set->fir
    const convert::PcmKernels* pcm;   // &set->pcm
};

// Best first: the supported targets in their order, then "emulated16" and "emulated8";
// "scalar" last.
std::vector<NamedSet> kernel_sets();

const NamedSet& scalar_set();

}  // namespace sonoweave::test
