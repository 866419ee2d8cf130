// Builds the emulated targets' kernels: the same bodies the per-target unit compiles,
// here with the build's own flags.
#include "kernel_sets.hpp"

#include "convert/pcm.hpp"
#include "fir/entries.hpp"
#include "simd/lanes.hpp"
#include "simd/targets.hpp"

namespace sonoweave::test {

namespace {

// Both emulated sets are instantiated directly from EmulatedLanes, so unlike the loop's targets
// they don't depend on t.supported() and are available on any host.
const KernelSet emulated16 = {fir::entries<simd::EmulatedLanes<16>>, convert::pcm_entries_for<simd::EmulatedLanes<16>>};
const KernelSet emulated8 = {fir::entries<simd::EmulatedLanes<8>>, convert::pcm_entries_for<simd::EmulatedLanes<8>>};

NamedSet named(const char* name, const KernelSet& set) { return {name, &set, &set.fir, &set.pcm}; }

}  // namespace

std::vector<NamedSet> kernel_sets() {
    std::vector<NamedSet> out;
    // The loop skips the final entry of simd::targets(), which it matches by address; scalar_set()
    // supplies the list's last entry instead.
    for (const simd::Target& t : simd::targets())
        if (t.supported() && &t != &simd::targets().back()) out.push_back(named(t.name, kernel_set(t)));
    out.push_back(named("emulated16", emulated16));
    out.push_back(named("emulated8", emulated8));
    out.push_back(scalar_set());
    return out;
}

const NamedSet& scalar_set() {
    // A function-local static is built once on first use, so every caller gets the same NamedSet
    // and its pointers stay valid.
    static const NamedSet set = named("scalar", kernel_set(*simd::find("scalar")));
    return set;
}

}  // namespace sonoweave::test
