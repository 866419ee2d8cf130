// Builds the emulated targets' kernels: the same bodies the per-target units compile,
// here with the build's own flags.
#include "kernel_sets.hpp"

// Vectors wider than the baseline's registers pass between the bodies' functions, all of
// them in an unnamed namespace: no call crosses an ABI boundary.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "convert/pcm.hpp"
#include "fir/entries.hpp"
#include "simd/lanes.hpp"
#include "simd/targets.hpp"

namespace sonoweave::test {

namespace {

const simd::FirKernels emulated16_fir = simd::fir_entries<simd::EmulatedLanes<16>>;
const simd::FirKernels emulated8_fir = simd::fir_entries<simd::EmulatedLanes<8>>;
const simd::PcmKernels emulated16_pcm = simd::pcm_entries<simd::PcmBody<simd::EmulatedLanes<16>>>;
const simd::PcmKernels emulated8_pcm = simd::pcm_entries<simd::PcmBody<simd::EmulatedLanes<8>>>;

}  // namespace

std::vector<KernelSet> kernel_sets() {
    std::vector<KernelSet> out;
    for (const simd::Target& t : simd::targets())
        if (t.supported() && &t != &simd::targets().back())
            out.push_back({t.name, &simd::fir_kernels(t), &simd::pcm_kernels(t)});
    out.push_back({"emulated16", &emulated16_fir, &emulated16_pcm});
    out.push_back({"emulated8", &emulated8_fir, &emulated8_pcm});
    out.push_back(scalar_set());
    return out;
}

const KernelSet& scalar_set() {
    static const KernelSet set{"scalar", &simd::fir_kernels(*simd::find("scalar")),
                               &simd::pcm_kernels(*simd::find("scalar"))};
    return set;
}

}  // namespace sonoweave::test
