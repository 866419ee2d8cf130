// The table of one target's FIR entry points, for ../convert/target.cpp: each path's body
// run with lanes T.
#pragma once

#include "decimation.hpp"
#include "interpolation.hpp"
#include "jobs.hpp"
#include "periods.hpp"
#include "polyphase.hpp"
#include "quad.hpp"
#include "split.hpp"
#include "spread.hpp"
#include "staggered.hpp"

namespace sonoweave::fir {
namespace {

// Builds at compile time the Kernels table for lane traits T. An entry T cannot run stays null,
// and its path template is never instantiated.
template <class T>
struct FirEntries {
    // Only targets with more than one lane get the spread and staggered entries; on one lane those
    // stay null.
    static constexpr bool vector = T::lanes > 1;
    // Transposes of four windows: 4 lanes without permutes only.
    static constexpr bool transposes = T::lanes == 4 && T::reach == 0;

    // Each entry is instantiated only where the target builds it.
    template <Fetch How>
    static constexpr auto polyphase() {
        // The null default with if constexpr leaves the transposed slot empty except on 4 lanes
        // with reach 0. For example, on 8 lanes polyphase<Fetch::transposed>() returns null and
        // polyphase_run<transposed> is never compiled.
        void (*entry)(const PolyphaseJob&) noexcept = nullptr;
        if constexpr (How != Fetch::transposed || transposes) entry = PolyphasePath<T>::template polyphase_run<How>;
        return entry;
    }
    template <Fetch How>
    static constexpr auto periods() {
        void (*entry)(const PeriodsJob&) noexcept = nullptr;
        if constexpr (How != Fetch::transposed || transposes) entry = PeriodsPath<T>::template periods<How>;
        return entry;
    }
    static constexpr auto spread() {
        void (*entry)(const InterpolationJob&) noexcept = nullptr;
        if constexpr (vector) entry = SpreadPath<T>::spread_up;
        return entry;
    }
    static constexpr auto staggered() {
        void (*entry)(const StaggeredJob&) noexcept = nullptr;
        if constexpr (vector) entry = StaggeredPath<T>::staggered;
        return entry;
    }
    // Only a target whose lanes equal quad_lanes (16) gets a quad entry; every narrower target
    // leaves it null.
    static constexpr auto quad() {
        void (*entry)(const QuadJob&) noexcept = nullptr;
        if constexpr (T::lanes == quad_lanes) entry = QuadPath<T>::quad;
        return entry;
    }

    // The polyphase and periods arrays are indexed by Fetch, so their initialisers must keep the
    // enum's order: gathered, permuted1, permuted2, transposed. Fir::run indexes them with
    // static_cast of plan_.fetch.
    static constexpr Kernels table = {
        .lanes = T::lanes,
        .reach = T::reach,
        .decimate = DecimationPath<T>::decimate,
        .split = SplitPath<T>::split,
        .interpolate = InterpolationPath<T>::interpolate,
        .spread = spread(),
        .polyphase = {polyphase<Fetch::gathered>(), polyphase<Fetch::permuted1>(), polyphase<Fetch::permuted2>(),
                      polyphase<Fetch::transposed>()},
        .periods = {periods<Fetch::gathered>(), periods<Fetch::permuted1>(), periods<Fetch::permuted2>(),
                    periods<Fetch::transposed>()},
        .staggered = staggered(),
        .quad = quad(),
    };
};

template <class T>
constexpr Kernels entries = FirEntries<T>::table;

}  // namespace
}  // namespace sonoweave::fir
