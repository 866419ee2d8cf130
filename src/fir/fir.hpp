// The polyphase FIR resampler: one converter's delay line and its exact integer
// rate stepping over a shared, immutable coefficient table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../common/checked.hpp"
#include "../common/ratio.hpp"
#include "../tables/tables.hpp"
#include "jobs.hpp"
#include "plan.hpp"

namespace sonoweave {

// The shared table a filter of ratio r reads with these kernels: the registry's, with the
// copies the plan asks for. Precondition: r.supported(). Throws as registry::get_table.
std::shared_ptr<const CoefficientTable> fir_table(Ratio r, const fir::Kernels& kernels);

class Fir {
public:
    // The filter of ratio r over the registry's table (fir_table). Precondition:
    // r.supported(); kernels are a target's this CPU supports, or a test's. Throws
    // std::bad_alloc if the delay line cannot be had, or as registry::get_table.
    Fir(Ratio r, const fir::Kernels& kernels);
    // The same over a table built elsewhere, which must hold the copies the plan reads
    // (std::logic_error if not).
    Fir(std::shared_ptr<const CoefficientTable> table, const fir::Kernels& kernels);

    // Sets out to the outputs the next block of n inputs yields,
    // floor((n * up + acc) / down); false if that does not fit in a size_t.
    bool output_count(std::size_t n, std::size_t& out) const noexcept {
        // n = q down + r, so (n up + acc) / down = q up + (r up + acc) / down, where
        // r up + acc < down up + down <= 2^64 cannot overflow.
        const std::uint64_t q = n / down_, r = n % down_;
        std::uint64_t whole;
        return checked_mul(q, std::uint64_t{up_}, whole) &&
               checked_add(whole, (r * up_ + acc_) / down_, out);
    }

    // Takes the plan's buffer before a call of n inputs that holds a run of its path
    // (FirPlan::take_at); until then, and while it cannot be had, calls go the plan's
    // `before` path, with the same bits. The only call after construction that allocates.
    void prepare(std::size_t n) noexcept {
        if (path_ != plan_.path && n >= plan_.take_at) take_buffer();
    }

    // Feeds n samples; writes exactly output_count(n) samples to out and returns that
    // count. Every output is the tap-order sum over its phase; the kernels also add the
    // +0.0 products of the phase's padding, which change no bit as long as the inputs
    // are finite. Takes no memory: prepare(n) first takes what the plan needs.
    std::size_t process_block(const float* in, std::size_t n, float* out) noexcept;

    // Where the next inputs go. A caller may write up to `room` of them at `at`, straight
    // into the delay line, and hand them over with process_stored; `at` is null where the
    // line is split by residue, and the inputs then go through process_block. `room` is
    // what completes the current block (at least 1): a caller that feeds at most that many
    // per call keeps every kernel call on whole blocks. The outputs are those of
    // process_block either way. prepare(n) goes first, as for process_block.
    struct Intake {
        float* at;
        std::size_t room;
    };
    Intake intake() noexcept { return {split() ? nullptr : line_.get() + history_ + fill_, block_ - fill_}; }
    // Precondition: 1 <= n <= intake().room, and the n inputs are at intake().at.
    std::size_t process_stored(std::size_t n, float* out) noexcept;

    // How many inputs to hand over next, of `rest` still to come, by a caller that can take
    // at most `most` (at least 1) at once: a block stored at intake.at, or one of a call
    // that needs more than one, ends where the filter's block ends, so that a kernel call
    // covers the filter's whole block rather than two uneven parts of it (kernels_bench:
    // 48000 -> 8000, 1 s calls). A shorter call stays one block.
    static std::size_t next_block(const Intake& intake, std::size_t rest, std::size_t most) noexcept {
        return intake.at || rest > most ? (most < intake.room ? most : intake.room) : most;
    }

    // The most inputs whose outputs fit in `outputs` samples from here (0 when even one
    // input's might not): floor((outputs down - acc) / up).
    std::uint64_t inputs_within(std::size_t outputs) const noexcept {
        const std::uint64_t grid = std::uint64_t{outputs} * down_;
        return grid > acc_ ? (grid - acc_) / up_ : 0;
    }

    // Memory the caller reads once the next block is filtered (its next input): the
    // decimation and staggered kernels prefetch it as they go. Changes no output.
    void read_next(const void* at, std::size_t bytes) noexcept { ahead_ = {at, bytes}; }

    void reset() noexcept;

    // Output samples by which the output lags the input, rounded to nearest.
    std::uint64_t latency() const noexcept { return Ratio{up_, down_}.delay_rounded(); }

    Ratio ratio() const noexcept { return {up_, down_}; }
    std::size_t taps() const noexcept { return taps_; }
    std::uint64_t acc() const noexcept { return acc_; }
    std::uint64_t phase() const noexcept { return phase_; }
    const CoefficientTable& table() const noexcept { return *table_; }
    const fir::Kernels& kernels() const noexcept { return *kernels_; }
    const FirPlan& plan() const noexcept { return plan_; }
    // The path calls take now: the plan's, or its `before` path until prepare() took the buffer.
    FirPath path() const noexcept { return path_; }

private:
    std::shared_ptr<const CoefficientTable> table_;
    const fir::Kernels* kernels_;
    std::uint32_t up_;
    std::uint32_t down_;
    std::size_t taps_;                 // N: the longest phase
    std::uint64_t acc_ = 0;            // in [0, down) between inputs
    std::uint64_t phase_ = 0;          // outputs so far, modulo up: the next output's slot
    std::uint64_t staggered_slot_ = 0; // outputs so far, modulo the staggered copy's period
    fir::Ahead ahead_{};              // for the next kernel call only

    // The delay line: the last N - 1 inputs (history_), then the current block of up to
    // block_ inputs, then slack the kernels may read past the last input. When the block
    // is full its last N - 1 inputs move to the front. On the decimation path the line is
    // split by residue instead: position P at line_[(P mod down) * line_stride + P / down],
    // so outputs `down` inputs apart read neighbouring floats; history_ and block_ are then
    // multiples of down, which keeps every position's residue when the block moves.
    void store(const float* in, std::size_t n) noexcept;
    // Filters the c inputs stored at the end of the block; returns the outputs written.
    std::size_t run(std::size_t c, float* out) noexcept;
    void slide() noexcept;
    bool split() const noexcept { return plan_.path == FirPath::decimation; }
    void take_buffer() noexcept;
    float* lines() const noexcept;   // the split line, from its first 64-byte boundary
    std::size_t line_floats() const noexcept;

    FirPlan plan_;
    FirPath path_;
    std::unique_ptr<float[]> buffer_;  // the plan's scratch or quad line, once taken
    float* buffer_aligned_ = nullptr;

    std::size_t history_;
    std::size_t block_;
    std::size_t fill_ = 0;             // inputs in the current block, < block_
    std::unique_ptr<float[]> line_;
};

}  // namespace sonoweave
