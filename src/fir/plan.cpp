#include "plan.hpp"

#include <algorithm>
#include <string>

namespace sonoweave {

namespace {

// Inputs per block: enough for about 512 outputs, so that the kernel calls run whole
// groups and the partial vectors at the end of a call cost little (with half as many, the
// decimation cases of kernels_bench spend much of their time in those tails), and never
// fewer than N, so that moving the history costs at most one float per input.
std::size_t block_inputs(std::size_t taps, std::uint32_t up, std::uint32_t down) {
    const std::size_t per_output = (std::size_t{down} + up - 1) / up;
    std::size_t b = std::max(taps, std::min<std::size_t>(4096, 512 * per_output));
    if (up == 1) b = (b + down - 1) / down * down;
    return b;
}

// With runs of whole periods of `run` inputs, a block of one run: a block starts every run
// at the same acc, so its first output waits for input ceil(down / up) - 1 at most, and
// while that is inside the slack the whole block runs as one run, on a line that stays in
// L1 (kernels_bench: 44100 <-> 48000, converter 1 s, against blocks of six runs in 64 KiB).
// A later first output would leave a one-run block none:
// there a block holds as many runs as fit in 16384 inputs, one to eight, and all but the
// last run.
std::size_t periods_block(std::size_t block, std::size_t run, std::uint32_t up, std::uint32_t down) {
    const bool first_in_slack = (std::size_t{down} + up - 1) / up - 1 < 2 * fir::max_lanes;
    const std::size_t runs = first_in_slack ? 1 : std::clamp<std::size_t>(16384 / run, 1, 8);
    return std::max(block, runs * run);
}

// Runs of whole periods over a split window where down <= periods_max_down and
// down + taps <= periods_max_columns: the scratch, (down + taps) * lanes floats, stays
// within 128 KiB.
constexpr std::uint32_t periods_max_down = 1024;
constexpr std::size_t periods_max_columns = 2048;

// The staggered copy, where the table may hold it and it pays for its memory: a period of
// lcm(up, 16) slots fills its groups, a longer one should waste at most a tenth of its
// lanes in its last group; a period spans at most 4096 inputs; and the copy stays within
// layout::max_copy_bytes. Each group adds its span to the taps, about 15 down / up rows,
// which is less than half the taps (taps >= 32 down / up).
bool staggered_pays(Ratio r) noexcept {
    if (!layouts_allowed(r, {.staggered = true})) return false;
    constexpr std::size_t G = layout::staggered_slots;
    const std::size_t P = staggered_period(r.up), groups = (P + G - 1) / G;
    if (groups * G * 10 > P * 11 || P / r.up * std::size_t{r.down} > 4096) return false;
    return copy_rows(r, G) * G * sizeof(float) <= layout::max_copy_bytes;
}

// The quad copy beside it only where the staggered copy's last group is partial: there its
// idle lanes and spans cost most (kernels_bench: 48000 -> 44100, 147 slots). Where the
// groups are full the quad rows are slower (kernels_bench: 44100 -> 48000, 160 slots).
// Four times the staggered copy's groups, each of taps rows and a span of about 3 down / up.
bool quad_pays(Ratio r) noexcept {
    constexpr std::size_t Q = layout::quad_slots;
    if (staggered_period(r.up) % layout::staggered_slots == 0) return false;
    return copy_rows(r, Q) * Q * sizeof(float) <= layout::max_copy_bytes;
}

}  // namespace

const char* path_name(FirPath path) noexcept {
    switch (path) {
    case FirPath::decimation: return "decimation";
    case FirPath::interpolation: return "interpolation";
    case FirPath::spread: return "spread";
    case FirPath::polyphase: return "polyphase";
    case FirPath::periods: return "periods";
    case FirPath::staggered: return "staggered";
    case FirPath::quad: return "quad";
    }
    return "?";
}

const char* fetch_name(fir::Fetch fetch) noexcept {
    switch (fetch) {
    case fir::Fetch::gathered: return "gathered";
    case fir::Fetch::permuted1: return "permuted1";
    case fir::Fetch::permuted2: return "permuted2";
    case fir::Fetch::transposed: return "transposed";
    }
    return "?";
}

FirPlan plan_fir(Ratio r, std::size_t lanes, std::size_t reach) noexcept {
    const std::uint32_t up = r.up, down = r.down;
    const std::size_t taps = static_cast<std::size_t>(r.taps()), L = lanes;
    // L consecutive outputs span at most ceil((L - 1) down / up) inputs.
    const std::uint64_t spread = ((L - 1) * std::uint64_t{down} + up - 1) / up;
    FirPlan p{};
    // How consecutive outputs fetch their inputs, for every general ratio: the path of
    // the polyphase and periods plans, and of the tests' polyphase jobs on any ratio.
    p.fetch = fir::Fetch::gathered;
    if (spread < L && reach >= L)
        p.fetch = fir::Fetch::permuted1;
    else if (spread < 2 * L && reach >= 2 * L)
        p.fetch = fir::Fetch::permuted2;
    else if (L == 4 && reach == 0)
        p.fetch = fir::Fetch::transposed;
    p.block = block_inputs(taps, up, down);
    if (up == 1) {
        // The history is 32 down when split; each line's slack covers the lanes past the
        // last output. Rows a whole number of 64-byte lines apart.
        p.path = FirPath::decimation;
        p.line_stride = (taps - 1 + p.block) / down + 2 * fir::max_lanes - 1;
        p.line_stride = p.line_stride / fir::max_lanes * fir::max_lanes;
    } else if (down == 1) {
        // Lanes = inputs for every small factor on a vector target: faster there than lanes =
        // phases, even from up = L on.
        p.path = L > 1 && up <= fir::max_spread ? FirPath::spread : FirPath::interpolation;
    } else if (L > 1 && staggered_pays(r)) {
        // A block is whole periods, at most 4096 inputs and a multiple of eight periods where
        // that fits: every block then starts at slot 0, and its periods share each row eight
        // at a time (kernels_bench: 44100 -> 48000, against the most periods that fit).
        p.path = FirPath::staggered;
        p.layouts.staggered = true;
        const std::size_t inputs = staggered_period(up) / up * std::size_t{down};  // <= 4096
        const std::size_t periods = 4096 / inputs;
        p.block = std::max(p.block, (periods >= 8 ? periods / 8 * 8 : periods) * inputs);
        // Runs of four periods over the quad rows: a line for as many sets of four as a
        // block holds, up to quad_max_sets, within 64 KiB, taken by the first call long
        // enough for a run.
        if (L == fir::quad_lanes && quad_pays(r)) {
            std::size_t sets = std::min(p.block / inputs / 4, fir::quad_max_sets);
            while (sets && fir::quad_line_floats(inputs, taps, sets) * sizeof(float) > (std::size_t{64} << 10)) --sets;
            if (sets >= fir::quad_min_sets) {
                p.path = FirPath::quad;
                p.layouts.quad = true;
                p.quad_sets = sets;
                p.buffer_floats = fir::quad_line_floats(inputs, taps, sets);
                p.take_at = fir::quad_min_sets * 4 * inputs;
            }
        }
    } else {
        p.path = FirPath::polyphase;
        // Runs of L whole periods over a split window, the block one run or more. On 8
        // lanes and fewer, one permute per tap beats the transposes (kernels_bench:
        // 44100 -> 48000 on avx2).
        if (L > 1 && down <= periods_max_down && down + taps <= periods_max_columns &&
            (L >= 16 || spread >= L || reach < L)) {
            p.path = FirPath::periods;
            p.take_at = L * down;
            p.buffer_floats = fir::periods_scratch_floats(down, taps, L);
            p.long_block = periods_block(p.block, p.take_at, up, down);
        }
    }
    if (p.long_block < p.block) p.long_block = p.block;
    p.before = p.path == FirPath::quad ? FirPath::staggered : p.path == FirPath::periods ? FirPath::polyphase : p.path;
    return p;
}

std::string describe(const FirPlan& p) {
    std::string s = path_name(p.path);
    if (p.path == FirPath::polyphase || p.path == FirPath::periods) s += std::string(" (") + fetch_name(p.fetch) + ")";
    s += ", blocks of " + std::to_string(p.block);
    if (p.long_block != p.block) s += " then " + std::to_string(p.long_block);
    if (p.buffer_floats)
        s += ", " + std::to_string(p.buffer_floats) + " floats from calls of " + std::to_string(p.take_at) +
             " inputs (" + path_name(p.before) + " before)";
    if (p.quad_sets) s += ", " + std::to_string(p.quad_sets) + " sets";
    return s;
}

}  // namespace sonoweave
