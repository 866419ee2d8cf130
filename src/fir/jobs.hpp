// The work orders of the per-target kernels, one per path, and the table of one
// target's kernels. Plain data only: the per-target translation units include this and
// nothing that carries inline code of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../tables/layouts.hpp"

namespace sonoweave::fir {

// Widest vector of any target, in floats.
inline constexpr std::size_t max_lanes = 16;

// Outputs a kernel computes at once, at most (the table's rows are laid out for it).
using layout::max_group;

// Memory the caller reads once this job is done, such as the next block's input. The
// kernels that run long enough touch it a few lines at a time while they compute, so it
// arrives from cache rather than in one stall; it changes no result.
struct Ahead {
    const void* at = nullptr;
    std::size_t bytes = 0;
};

// Slots per group of a table's staggered copy: the kernels' lanes over its rows.
using layout::staggered_slots;

// How the lanes of a vector of consecutive outputs fetch their inputs: from L, or 2 L,
// floats loaded at the vector's first input (permuted1, permuted2); one by one
// (gathered); or, on 4 lanes without permutes, four taps at a time from a 4 x 4
// transpose of each lane's window (transposed).
enum class Fetch : std::uint8_t { gathered, permuted1, permuted2, transposed };
inline constexpr std::size_t fetches = 4;

// Outputs of a general ratio, lanes = consecutive outputs. Output j (j < count) waits
// for input first + schedule[slot + j] - schedule[slot] and is served by row slot + j.
struct PolyphaseJob {
    // x[0, n): this block; x[-(taps - 1), 0): history; x[n, n + 2 max_lanes): readable slack
    const float* x;
    std::size_t n;
    std::size_t first;               // input of the first output, < n
    std::size_t slot;                // its output slot, < up
    std::size_t count;               // outputs to write, at least 1
    const float* rows;               // slot-major table
    std::size_t row_stride;          // up, or up + the padding; slots s < row_stride are readable
    const std::int32_t* schedule;
    std::size_t taps;
    std::uint32_t up;
    std::uint32_t down;
    float* out;                      // count floats
};

// A PolyphaseJob whose runs of `lanes` whole periods go lanes = periods over a window
// split by residue, periods_scratch_floats(down, taps, lanes) floats, 64-byte aligned;
// the outputs after the last such run go as the plain job.
struct PeriodsJob {
    PolyphaseJob outputs;
    float* scratch;
};

// The split window of `lanes` periods: down + taps columns of `lanes` floats.
inline constexpr std::size_t periods_scratch_floats(std::size_t down, std::size_t taps, std::size_t lanes) {
    return (down + taps) * lanes;
}

// Outputs of a general ratio over a table's staggered copy (CoefficientTable::staggered),
// lanes = slots. Output j (j < count) is slot (slot + j) mod period of the copy, and slot
// s of the p-th period from the first output's waits for input
// first + p period_inputs + schedule[s] - schedule[slot].
struct StaggeredJob {
    // x[0, n): this block; x[-(taps - 1), 0): history; x[n, n + 2 max_lanes): readable slack
    const float* x;
    std::size_t first;               // input of the first output
    std::size_t slot;                // its slot, < period
    std::size_t count;               // outputs to write, at least 1
    const float* rows;               // groups of staggered_slots slots
    const std::uint32_t* first_row;  // the first row of each group
    const std::int32_t* schedule;    // period entries
    std::size_t taps;
    std::uint32_t period;            // slots of the copy: up, or lcm(up, 16)
    std::uint32_t period_inputs;     // inputs per period: period / up * down
    float* out;                      // count floats
    Ahead ahead{};
};

// Slots per group of a table's quad copy; each of its rows serves four periods. Only the
// kernels of quad_lanes lanes take it: on 8 lanes and fewer the spread of each row and the
// scattered stores cost more than the rows it saves (kernels_bench: 48000 -> 44100,
// converter 1 s, on avx2 and sse2), so the plan asks for the copy on those targets alone.
using layout::quad_slots;
inline constexpr std::size_t quad_lanes = 16;

// Sets of four periods a run over the quad rows takes at least, and at most (each set is
// one sum in flight). With fewer, each row serves too few outputs for what its spread
// costs (kernels_bench: 48000 -> 44100, converter 20 ms).
inline constexpr std::size_t quad_min_sets = 4;
inline constexpr std::size_t quad_max_sets = 8;

// The quad line of `sets` sets of four periods: down + taps columns of four floats each.
inline constexpr std::size_t quad_line_floats(std::size_t down, std::size_t taps, std::size_t sets) {
    return (down + taps) * 4 * sets;
}

// A StaggeredJob whose runs of 4 quad_min_sets to 4 sets whole periods go four periods to
// a row of the table's quad copy (CoefficientTable::quad_rows, groups of quad_slots), on
// quad_lanes lanes, lane 4 l + p = slot l of period p; the outputs before and after them
// go as the staggered job.
struct QuadJob {
    StaggeredJob staggered;
    const float* rows;
    const std::uint32_t* first_row;  // the first row of each group
    float* line;                     // quad_line_floats(period_inputs, taps, sets) floats, 64-byte aligned
    std::size_t sets;                // quad_min_sets to quad_max_sets
};

// The largest factor of integer interpolation a vector target runs with lanes =
// consecutive inputs (Kernels::spread); it keeps up sums per input in registers.
inline constexpr std::size_t max_spread = 15;

// Integer interpolation (down 1): input i yields outputs i up + p, p < up; lanes =
// phases (Kernels::interpolate), or lanes = consecutive inputs (Kernels::spread,
// 2 <= up <= max_spread).
struct InterpolationJob {
    // x[0, n): this block; x[-(taps - 1), 0): history; x[n, n + max_lanes): readable slack
    const float* x;
    std::size_t n;                   // at least 1
    const float* rows;
    std::size_t row_stride;
    std::size_t taps;
    std::uint32_t up;
    float* out;                      // n * up floats
};

// Integer decimation (up 1) over a line split by residue: position P lives at
// lines[(P mod down) * line_stride + P / down]. Output j reads positions
// last + j down - k, k < taps, where last = top * down + down - 1.
struct DecimationJob {
    const float* lines;
    std::size_t line_stride;
    std::size_t top;                 // at least (taps - 1) / down; max_lanes of slack per line
    std::size_t count;
    const float* coeffs;             // the single phase
    std::size_t taps;
    std::uint32_t down;
    float* out;                      // count floats
    Ahead ahead{};
};

// One target's FIR entry points, one per path: the fir of its KernelSet
// (../convert/kernel_set.hpp). An entry the target does not build is null; FirPlan never
// picks it.
struct Kernels {
    std::size_t lanes;               // floats per vector
    std::size_t reach;               // the span of the target's permutes (lane traits' reach)
    void (*decimate)(const DecimationJob&) noexcept;
    // Writes n inputs, the first at position `at`, to the line split by residue of a
    // DecimationJob.
    void (*split)(const float* in, std::size_t n, std::size_t at, std::size_t down,
                  float* lines, std::size_t line_stride) noexcept;
    void (*interpolate)(const InterpolationJob&) noexcept;
    void (*spread)(const InterpolationJob&) noexcept;               // vector targets
    void (*polyphase[fetches])(const PolyphaseJob&) noexcept;       // by Fetch
    void (*periods[fetches])(const PeriodsJob&) noexcept;           // by Fetch of the rest
    void (*staggered)(const StaggeredJob&) noexcept;                // vector targets
    void (*quad)(const QuadJob&) noexcept;                          // quad_lanes lanes
};

}  // namespace sonoweave::fir
