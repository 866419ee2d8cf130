/*
 * Resamples by up/down over a delay line. process_block cuts the input into pieces that never pass
 * the current block's end. store writes each piece after the history, or through the split kernel
 * on the decimation path. run counts the outputs the piece completes in exact integer steps and
 * calls the one kernel path_ selects. acc_, phase_ and staggered_slot_ carry the rate position
 * between calls, and slide moves the history to the front when the block fills. take_buffer,
 * reached through prepare, switches from the plan's before path to its main path.
 */
#include "fir.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "../common/memory.hpp"

namespace sonoweave {

// Plans for r only to learn which layouts to ask for, so that the shared table carries the
// staggered or quad copies this filter's kernels will read.
std::shared_ptr<const CoefficientTable> fir_table(Ratio r, const fir::Kernels& kernels) {
    return registry::get_table(r, plan_fir(r, kernels).layouts);
}

Fir::Fir(Ratio r, const fir::Kernels& kernels) : Fir(fir_table(r, kernels), kernels) {}

Fir::Fir(std::shared_ptr<const CoefficientTable> table, const fir::Kernels& kernels)
    : table_(std::move(table)),
      kernels_(&kernels),
      up_(table_->up),
      down_(table_->down),
      taps_(table_->taps),
      plan_(plan_fir({up_, down_}, kernels)),
      path_(plan_.before),
      history_(taps_ - 1),
      block_(plan_.block) {
    // A table built elsewhere may lack a copy the plan's path reads, so the constructor rejects it
    // here rather than letting a kernel read rows that are absent.
    const Layouts need = plan_.layouts, held = table_->layouts;
    if ((need.staggered && !held.staggered) || (need.quad && !held.quad))
        throw std::logic_error("the table lacks a copy the filter's plan reads");
    // make_unique value-initialises the floats, so the taps - 1 history starts as silence. It runs
    // after plan_, history_ and block_ are set, which line_floats reads.
    line_ = std::make_unique<float[]>(line_floats());
}

void Fir::take_buffer() noexcept {
    // The extra cache_line_floats - 1 floats leave room for on_line to move the start up to a
    // cache line.
    std::unique_ptr<float[]> buffer(new (std::nothrow) float[plan_.buffer_floats + cache_line_floats - 1]), line;
    // On failure nothing changes: path_ stays on the before path, and a later prepare tries again.
    if (!buffer) return;
    if (plan_.long_block > block_) {
        // The history and the block so far move to a longer line.
        line.reset(new (std::nothrow) float[history_ + plan_.long_block + 2 * fir::max_lanes]());
        if (!line) return;
        // Copying history_ + fill_ floats keeps the history and the partial block at the same
        // offsets in the longer, zeroed line.
        std::memcpy(line.get(), line_.get(), (history_ + fill_) * sizeof(float));
        line_ = std::move(line);
        block_ = plan_.long_block;
    }
    buffer_ = std::move(buffer);
    buffer_aligned_ = on_line(buffer_.get());
    // path_ switches only after every allocation succeeded, so block_, line_ and buffer_ always
    // agree with it.
    path_ = plan_.path;
}

std::size_t Fir::line_floats() const noexcept {
    // Split: down residue lines of line_stride floats each. Plain: history, block, and 2 max_lanes
    // of slack, the readable tail the jobs promise past x[n].
    return split() ? plan_.line_stride * down_ + fir::max_lanes : history_ + block_ + 2 * fir::max_lanes;
}

float* Fir::lines() const noexcept { return on_line(line_.get()); }

void Fir::reset() noexcept {
    // Clears the line and the rate position back to the start; the taken buffer and path_ are
    // kept.
    std::fill_n(line_.get(), line_floats(), 0.0f);
    fill_ = 0;
    acc_ = 0;
    phase_ = 0;
    staggered_slot_ = 0;
}

void Fir::store(const float* in, std::size_t n) noexcept {
    const std::size_t at = history_ + fill_;
    if (split())
        kernels_->split(in, n, at, down_, lines(), plan_.line_stride);
    else
        std::memcpy(line_.get() + at, in, n * sizeof(float));
}

void Fir::slide() noexcept {
    float* line = split() ? lines() : line_.get();
    if (!split()) {
        // The regions overlap when block_ < history_, hence memmove. With taps 5 and block 8,
        // floats 8..11 (the last four inputs) move to 0..3.
        std::memmove(line, line + block_, history_ * sizeof(float));
    } else {
        // history_ and block_ are multiples of down, so each residue line shifts by the same
        // count. With down 3, history 6 and block 12, each line moves 2 floats from index 4 to 0.
        for (std::size_t r = 0; r < down_; ++r, line += plan_.line_stride)
            std::memmove(line, line + block_ / down_, history_ / down_ * sizeof(float));
    }
    fill_ = 0;
}

std::size_t Fir::run(std::size_t c, float* out) noexcept {
    const fir::Kernels& kernels = *kernels_;
    const CoefficientTable& t = *table_;
    // c up <= block_ up stays far below 2^64.
    const std::uint64_t total = c * std::uint64_t{up_} + acc_;
    // For example, up 2, down 3, acc 1, c 4: total 9 gives count 3, and acc_ becomes 0.
    const std::uint64_t count = total / down_;
    if (count) {
        // Input i of this block makes acc + (i + 1) up; the first output waits for
        // the first i that reaches down.
        const std::size_t first = (down_ - acc_ + up_ - 1) / up_ - 1;
        // run precedes fill_ += c, so this is the first input of the piece just stored.
        const float* x = line_.get() + history_ + fill_;
        // The jobs are built in lambdas so only the path taken pays for its job.
        auto outputs = [&] {
            return fir::PolyphaseJob{.x = x, .n = c, .first = first, .slot = static_cast<std::size_t>(phase_),
                                      .count = count, .rows = t.rows, .row_stride = t.row_stride,
                                      .schedule = t.schedule.get(), .taps = taps_, .up = up_, .down = down_,
                                      .out = out};
        };
        auto slots = [&] {
            return fir::StaggeredJob{.x = x, .first = first, .slot = static_cast<std::size_t>(staggered_slot_),
                                      .count = count, .rows = t.staggered, .first_row = t.staggered_first.get(),
                                      .schedule = t.staggered_schedule.get(), .taps = taps_,
                                      .period = t.staggered_period,
                                      .period_inputs = t.staggered_period / up_ * down_, .out = out,
                                      .ahead = ahead_};
        };
        auto phases = [&] {
            return fir::InterpolationJob{.x = x, .n = c, .rows = t.rows, .row_stride = t.row_stride,
                                          .taps = taps_, .up = up_, .out = out};
        };
        const std::size_t fetch = static_cast<std::size_t>(plan_.fetch);
        switch (path_) {
        case FirPath::decimation:
            // Every output of a stream falls on a position of residue down - 1.
            kernels.decimate({.lines = lines(), .line_stride = plan_.line_stride,
                              .top = (history_ + fill_ + first) / down_, .count = count,
                              .coeffs = t.coeffs.get(), .taps = taps_, .down = down_, .out = out,
                              .ahead = ahead_});
            break;
        case FirPath::interpolation: kernels.interpolate(phases()); break;
        case FirPath::spread: kernels.spread(phases()); break;
        case FirPath::polyphase: kernels.polyphase[fetch](outputs()); break;
        case FirPath::periods: kernels.periods[fetch]({.outputs = outputs(), .scratch = buffer_aligned_}); break;
        case FirPath::staggered:
            kernels.staggered(slots());
            // The staggered slot advances modulo the copy's period, so the next call starts on the
            // right slot of the copy.
            staggered_slot_ = (staggered_slot_ + count) % t.staggered_period;
            break;
        case FirPath::quad:
            kernels.quad({.staggered = slots(), .rows = t.quad_rows, .first_row = t.quad_first.get(),
                          .line = buffer_aligned_, .sets = plan_.quad_sets});
            staggered_slot_ = (staggered_slot_ + count) % t.staggered_period;
            break;
        }
    }
    // read_next applies to one kernel call only.
    ahead_ = {};
    acc_ = total - count * down_;
    phase_ += count;
    // count may exceed up, hence a modulo: up 3, phase 2, count 5 gives 7, then 1.
    if (phase_ >= up_) phase_ %= up_;
    fill_ += c;
    // fill_ never passes block_ because each piece is capped at the room left, so the slide
    // happens exactly when the block is full.
    if (fill_ == block_) slide();
    return static_cast<std::size_t>(count);
}

std::size_t Fir::process_stored(std::size_t n, float* out) noexcept { return run(n, out); }

std::size_t Fir::process_block(const float* in, std::size_t n, float* out) noexcept {
    float* const start = out;
    while (n) {
        // Capping c at block_ - fill_ ends each piece at the block's end at the latest, so no
        // kernel call spans a slide.
        const std::size_t c = std::min(n, block_ - fill_);
        store(in, c);
        out += run(c, out);
        in += c;
        n -= c;
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace sonoweave
