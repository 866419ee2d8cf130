#include "fir.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "../common/memory.hpp"

namespace sonoweave {

namespace simd {

extern const FirKernels portable_fir, scalar_fir;
#if defined(SONOWEAVE_X86_64)
extern const FirKernels avx512_fir, avx2_fir;
#endif

const FirKernels& fir_kernels(const Target& target) noexcept {
    switch (target.isa) {
#if defined(SONOWEAVE_X86_64)
    case Isa::avx512: return avx512_fir;
    case Isa::avx2: return avx2_fir;
#endif
    case Isa::portable: return portable_fir;
    case Isa::scalar: break;
    }
    return scalar_fir;
}

}  // namespace simd

static_assert(CoefficientTable::slot_pad + 1 >= simd::max_group);
static_assert(CoefficientTable::group == simd::staggered_slots);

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
    const bool first_in_slack = (std::size_t{down} + up - 1) / up - 1 < 2 * simd::max_lanes;
    const std::size_t runs = first_in_slack ? 1 : std::clamp<std::size_t>(16384 / run, 1, 8);
    return std::max(block, runs * run);
}

}  // namespace

Fir::Fir(std::shared_ptr<const CoefficientTable> table, std::uint32_t up, std::uint32_t down,
         const simd::FirKernels& kernels)
    : table_(std::move(table)),
      kernels_(&kernels),
      up_(up < 1 ? 1 : up),
      down_(down < 1 ? 1 : down),
      taps_(table_->taps),
      history_(taps_ - 1),
      block_(block_inputs(taps_, up_, down_)) {
    // Over the staggered rows a block is whole periods, at most 4096 inputs and a multiple
    // of eight periods where that fits: every block then starts at slot 0, and its periods
    // share each row eight at a time (kernels_bench: 44100 -> 48000 runs 27 periods slower
    // than 24).
    if (staggered()) {
        const std::size_t inputs = table_->staggered_period / up_ * std::size_t{down_};  // <= 4096
        const std::size_t periods = 4096 / inputs;
        block_ = std::max(block_, (periods >= 8 ? periods / 8 * 8 : periods) * inputs);
        // Runs of four periods over the quad rows: a line for as many sets of four as a
        // block holds, up to quad_max_sets, within 64 KiB, taken by the first call long
        // enough for a run (take_quad).
        if (table_->quad_rows && kernels.lanes == simd::quad_lanes) {
            std::size_t sets = std::min(block_ / inputs / 4, simd::quad_max_sets);
            while (sets && simd::quad_line_floats(inputs, taps_, sets) * sizeof(float) > (std::size_t{64} << 10)) --sets;
            if (sets >= simd::quad_min_sets) {
                quad_sets_ = sets;
                quad_run_ = simd::quad_min_sets * 4 * inputs;
            }
        }
    }
    // history_ = 32 down when split; each line's slack covers the lanes past the last output.
    // Rows a whole number of 64-byte lines apart, on a line that starts on one (lines()).
    if (split()) line_stride_ = ((history_ + block_) / down_ + 2 * simd::max_lanes - 1) / simd::max_lanes * simd::max_lanes;
    line_ = std::make_unique<float[]>(line_floats());
    if (!staggered() && up_ > 1 && down_ > 1 && down_ <= periods_max_down && down_ + taps_ <= periods_max_columns) {
        periods_run_ = kernels.lanes * down_;
        periods_block_ = periods_block(block_, periods_run_, up_, down_);
    }
}

void Fir::take_periods() noexcept {
    const std::size_t floats = simd::periods_scratch_floats(down_, taps_, kernels_->lanes) + cache_line_floats - 1;
    std::unique_ptr<float[]> scratch(new (std::nothrow) float[floats]), line;
    if (!scratch) return;
    if (periods_block_ > block_) {
        // The history and the block so far move to a longer line.
        line.reset(new (std::nothrow) float[history_ + periods_block_ + 2 * simd::max_lanes]());
        if (!line) return;
        std::memcpy(line.get(), line_.get(), (history_ + fill_) * sizeof(float));
        line_ = std::move(line);
        block_ = periods_block_;
    }
    scratch_ = std::move(scratch);
    scratch_aligned_ = on_line(scratch_.get());
}

void Fir::take_quad() noexcept {
    const std::size_t inputs = table_->staggered_period / up_ * std::size_t{down_};
    quad_line_.reset(new (std::nothrow) float[simd::quad_line_floats(inputs, taps_, quad_sets_) + cache_line_floats - 1]);
    if (!quad_line_) {
        quad_run_ = 0;  // the staggered rows serve every call, as they can
        return;
    }
    quad_aligned_ = on_line(quad_line_.get());
}

std::size_t Fir::line_floats() const noexcept {
    return split() ? line_stride_ * down_ + simd::max_lanes : history_ + block_ + 2 * simd::max_lanes;
}

float* Fir::lines() const noexcept { return on_line(line_.get()); }

void Fir::reset() noexcept {
    std::fill_n(line_.get(), line_floats(), 0.0f);
    fill_ = 0;
    pos_ = 0;
    acc_ = 0;
    phase_ = 0;
    staggered_slot_ = 0;
}

std::uint64_t Fir::latency() const noexcept {
    // Output m is served by phase up - 1 - acc, which evaluates the upsampled,
    // filtered input at grid position m * down + down - 1; the prototype's centre
    // lies 16 F grid steps back. The lag in output samples is (16 F - down + 1) / down.
    const std::uint64_t F = std::max(up_, down_);
    const std::uint64_t lag = 16 * F - down_ + 1;
    return (2 * lag + down_) / (2 * static_cast<std::uint64_t>(down_));
}

void Fir::store(const float* in, std::size_t n) noexcept {
    const std::size_t at = history_ + fill_;
    if (split())
        kernels_->split(in, n, at, down_, lines(), line_stride_);
    else
        std::memcpy(line_.get() + at, in, n * sizeof(float));
}

void Fir::slide() noexcept {
    float* line = split() ? lines() : line_.get();
    if (!split()) {
        std::memmove(line, line + block_, history_ * sizeof(float));
    } else {
        for (std::size_t r = 0; r < down_; ++r, line += line_stride_)
            std::memmove(line, line + block_ / down_, history_ / down_ * sizeof(float));
    }
    fill_ = 0;
}

std::size_t Fir::run(std::size_t c, float* out) noexcept {
    const simd::FirKernels& kernels = *kernels_;
    const CoefficientTable& t = *table_;
    // c up <= block_ up stays far below 2^64.
    const std::uint64_t total = c * std::uint64_t{up_} + acc_;
    const std::uint64_t count = total / down_;
    if (count) {
        // Input i of this block makes acc + (i + 1) up; the first output waits for
        // the first i that reaches down.
        const std::size_t first = (down_ - acc_ + up_ - 1) / up_ - 1;
        const std::size_t at = history_ + fill_;
        if (split()) {
            // Every output of a stream falls on a position of residue down - 1.
            kernels.decimate({lines(), line_stride_, (at + first) / down_, count,
                              t.coeffs.get(), taps_, down_, out, ahead_});
        } else if (down_ == 1 && (up_ >= kernels.lanes ||
                                  (up_ < 32 && (kernels.spread_ups >> up_ & 1)))) {
            kernels.interpolate({line_.get() + at, c, t.rows, t.row_stride, taps_, up_, out});
        } else if (staggered()) {
            // Slots, period and schedule of the staggered copy.
            const std::uint32_t period = t.staggered_period;
            kernels.polyphase({line_.get() + at, c, first, static_cast<std::size_t>(staggered_slot_), count,
                               t.rows, t.row_stride, t.staggered_schedule.get(), taps_, period,
                               period / up_ * down_, out, nullptr, t.staggered, t.staggered_first.get(), ahead_,
                               t.quad_rows, t.quad_first.get(), quad_aligned_, quad_aligned_ ? quad_sets_ : 0});
            staggered_slot_ = (staggered_slot_ + count) % period;
        } else {
            kernels.polyphase({line_.get() + at, c, first, static_cast<std::size_t>(phase_), count,
                               t.rows, t.row_stride, t.schedule.get(), taps_, up_, down_,
                               out, scratch_aligned_});
        }
    }
    ahead_ = {};
    acc_ = total - count * down_;
    phase_ += count;
    if (phase_ >= up_) phase_ %= up_;
    pos_ += c;
    if (pos_ >= taps_) pos_ %= taps_;
    fill_ += c;
    if (fill_ == block_) slide();
    return static_cast<std::size_t>(count);
}

std::size_t Fir::process_stored(std::size_t n, float* out) noexcept { return run(n, out); }

std::size_t Fir::process_block(const float* in, std::size_t n, float* out) noexcept {
    float* const start = out;
    expect(n);
    while (n) {
        const std::size_t c = std::min(n, block_ - fill_);
        store(in, c);
        out += run(c, out);
        in += c;
        n -= c;
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace sonoweave
