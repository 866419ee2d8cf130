// The priority list of kernel targets and the one process-wide choice among them.
// Every target runs the same bodies (kernel.hpp, ../convert/pcm.hpp) with its own
// lane width, and gives the same bits.
#pragma once

#include <span>
#include <string_view>

#include "jobs.hpp"

namespace sonoweave::simd {

struct Target {
    const char* name;
    const Kernels* kernels;
    bool (*supported)() noexcept;
};

// Best first; the last entry, "scalar", is one lane and runs everywhere.
std::span<const Target> targets() noexcept;

// The kernels in use: the best supported target, chosen on first use.
const Kernels& active() noexcept;
std::string_view active_name() noexcept;

// Makes the named target the one in use; false (nothing changed) if it is unknown or
// this CPU lacks it. For tests and benchmarks.
bool force(std::string_view name) noexcept;

// The target whose kernel last ran on this thread ("" before any), so a test can
// tell that a forced target really ran.
std::string_view last_ran() noexcept;

}  // namespace sonoweave::simd
