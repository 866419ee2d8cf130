// The table of one target's FIR entry points, for the fir_*.cpp files: the bodies of
// kernel.hpp run with lanes T.
#pragma once

#include "jobs.hpp"
#include "kernel.hpp"

namespace sonoweave::simd {
namespace {

template <class T>
constexpr FirKernels fir_entries = {FirBody<T>::polyphase, FirBody<T>::interpolate,
                                    FirBody<T>::decimate,  FirBody<T>::split,
                                    T::lanes,              FirBody<T>::spread_ups};

}  // namespace
}  // namespace sonoweave::simd
