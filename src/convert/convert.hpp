// Stream conversion: one converter's configuration and state, and the per-buffer
// pipeline (downmix to mono, resample, encode). No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "../common/ratio.hpp"
#include "../fir/fir.hpp"
#include "../simd/targets.hpp"
#include "kernel_set.hpp"

namespace sonoweave {

enum class SampleFormat : std::uint8_t { i16, f32 };

// "i16" or "f32", byte for byte; anything else is refused.
std::optional<SampleFormat> parse_sample_format(std::string_view text) noexcept;

enum class ConfigStatus { ok, zero_rate, zero_channels, ratio_too_large };

// The value checks of construction, in the order they are reported.
ConfigStatus check_config(std::uint32_t in_rate, std::uint16_t in_channels,
                          std::uint32_t out_rate, std::uint16_t out_channels) noexcept;

class Converter {
public:
    // Precondition: check_config(...) == ConfigStatus::ok; the kernels are those of a
    // target this CPU supports (kernel_set), or a test's. Obtains the shared table from the
    // registry when the rates differ. Throws std::bad_alloc, or the registry's
    // BudgetExceeded or std::logic_error.
    Converter(std::uint32_t in_rate, std::uint16_t in_channels, std::uint32_t out_rate,
              std::uint16_t out_channels, SampleFormat format,
              const KernelSet& kernels = kernel_set(simd::best()));

    // What one call with `nbytes` bytes of input will do. Pure: touches no state.
    struct Call {
        std::size_t nbytes = 0;       // bytes of this call's input
        std::size_t frames = 0;       // whole frames, counting the held partial frame
        std::size_t out_samples = 0;  // mono samples after resampling
        std::size_t out_bytes = 0;    // encoded size
    };
    // False when the output size does not fit in a signed machine word.
    bool measure(std::size_t nbytes, Call& call) const noexcept;

    // The work of the call, in multiply-adds: the filter's, taps per output, plus one per
    // sample mixed and per sample encoded. Saturates.
    std::uint64_t work(const Call& call) const noexcept;

    // Takes what the call needs beyond the converter's fixed scratch: room to keep a
    // partial frame, and the filter's buffer for a call long enough to use it
    // (Fir::prepare). Throws std::bad_alloc; touches no stream state.
    void prepare(const Call& call);

    // Converts: reads call.nbytes bytes at `in`, writes call.out_bytes bytes at `out`,
    // advances the stream. Needs no lock and cannot fail once prepare() has succeeded.
    void run(const Call& call, const std::uint8_t* in, std::uint8_t* out) noexcept;

    void reset() noexcept;
    std::uint64_t latency_samples() const noexcept;

    std::size_t in_channels() const noexcept { return in_channels_; }
    std::size_t out_channels() const noexcept { return out_channels_; }
    const KernelSet& kernels() const noexcept { return *kernels_; }
    const Fir* fir() const noexcept { return fir_ ? &*fir_ : nullptr; }
    std::size_t held_bytes() const noexcept { return held_; }
    // The resampled samples one block of a call may hold; fixed at construction.
    std::size_t scratch_floats() const noexcept { return scratch_floats_; }

private:
    std::size_t frame_bytes() const noexcept { return 2 * in_channels_; }
    std::size_t out_frame_bytes() const noexcept {
        return out_channels_ * (format_ == SampleFormat::i16 ? 2u : 4u);
    }

    // The steps of run(), each described where it is defined.
    struct Cursor;
    bool direct_to(const std::uint8_t* out) const noexcept;
    float* block_inputs(float* mono) noexcept;
    std::size_t complete_held(Cursor& at) noexcept;
    std::size_t block_frames(std::size_t rest, const Fir::Intake& intake) const noexcept;
    void convert_block(Cursor& at, std::size_t filled) noexcept;
    void emit(Cursor& at, std::size_t frames, bool stored) noexcept;
    std::size_t resample(const float* mono, std::size_t frames, bool stored, float* to) noexcept;
    void hold(const std::uint8_t* in, std::size_t n) noexcept;

    std::size_t in_channels_;
    std::size_t out_channels_;
    SampleFormat format_;
    const KernelSet* kernels_;
    std::optional<Fir> fir_;  // present exactly when the rates differ
    // Each block of a call is resampled here and encoded at once, so a call keeps no
    // memory that grows with its size: at least one input's outputs, ceil(up / down).
    std::size_t scratch_floats_ = 0;
    std::unique_ptr<float[]> resampled_;
    // A trailing partial frame, kept until the next call completes it.
    std::unique_ptr<std::uint8_t[]> partial_;
    std::size_t held_ = 0;
};

}  // namespace sonoweave
