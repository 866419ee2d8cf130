// Builds the emulated targets' kernels: the same bodies the per-target units compile,
// here with the build's own flags.
#include "kernel_sets.hpp"

#include "convert/pcm.hpp"
#include "fir/entries.hpp"
#include "simd/lanes.hpp"
#include "simd/targets.hpp"

namespace sonoweave::test {

namespace {

const fir::Kernels emulated16_fir = fir::entries<simd::EmulatedLanes<16>>;
const fir::Kernels emulated8_fir = fir::entries<simd::EmulatedLanes<8>>;
const convert::PcmKernels emulated16_pcm = convert::pcm_entries_for<simd::EmulatedLanes<16>>;
const convert::PcmKernels emulated8_pcm = convert::pcm_entries_for<simd::EmulatedLanes<8>>;

}  // namespace

std::vector<KernelSet> kernel_sets() {
    std::vector<KernelSet> out;
    for (const simd::Target& t : simd::targets())
        if (t.supported() && &t != &simd::targets().back())
            out.push_back({t.name, &fir::kernels(t), &convert::pcm_kernels(t)});
    out.push_back({"emulated16", &emulated16_fir, &emulated16_pcm});
    out.push_back({"emulated8", &emulated8_fir, &emulated8_pcm});
    out.push_back(scalar_set());
    return out;
}

const KernelSet& scalar_set() {
    static const KernelSet set{"scalar", &fir::kernels(*simd::find("scalar")),
                               &convert::pcm_kernels(*simd::find("scalar"))};
    return set;
}

}  // namespace sonoweave::test
