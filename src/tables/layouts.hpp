// The sizes of a coefficient table's slot-major copies, defined once: the tables lay
// the copies out in them, the kernels read them so, and the plan (../fir/plan.hpp)
// chooses which copies a table holds for the target that runs it. Constants only: the
// per-target kernel units include this.
#pragma once

#include <cstddef>

namespace sonoweave::layout {

// Outputs a kernel computes at once, at most. The slot-major rows' schedule, and the rows
// themselves where they are padded, run slot_pad = max_group - 1 slots past `up`, so any
// max_group consecutive outputs read one contiguous run of a row.
inline constexpr std::size_t max_group = 64;
inline constexpr std::size_t slot_pad = max_group - 1;

// Slots per group of the staggered copy: the kernels' lanes over its rows.
inline constexpr std::size_t staggered_slots = 16;

// Slots per group of the quad copy; each of its rows serves four periods.
inline constexpr std::size_t quad_slots = 4;

// The copies' capacity, beyond which a copy costs more memory than its speed is worth.
inline constexpr std::size_t max_copy_bytes = std::size_t{256} << 10;

}  // namespace sonoweave::layout
