#include "convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "../common/checked.hpp"
#include "../common/memory.hpp"

namespace sonoweave {

#define SONOWEAVE_DECLARE(id, name, check) extern const KernelSet SONOWEAVE_TARGET_SYMBOL(id, kernels);
SONOWEAVE_TARGETS(SONOWEAVE_DECLARE)
#undef SONOWEAVE_DECLARE

const KernelSet& kernel_set(const simd::Target& target) noexcept {
#define SONOWEAVE_ENTRY(id, name, check) &SONOWEAVE_TARGET_SYMBOL(id, kernels),
    static constexpr const KernelSet* sets[] = {SONOWEAVE_TARGETS(SONOWEAVE_ENTRY)};
#undef SONOWEAVE_ENTRY
    return *sets[static_cast<std::size_t>(target.isa)];
}

namespace {
// Resampled samples per block of a call, at least.
constexpr std::size_t scratch_block = 4096;
// Frames mixed per block of a call, at most.
constexpr std::size_t block = 4096;
}  // namespace

std::optional<SampleFormat> parse_sample_format(std::string_view text) noexcept {
    if (text == "i16") return SampleFormat::i16;
    if (text == "f32") return SampleFormat::f32;
    return std::nullopt;
}

ConfigStatus check_config(std::uint32_t in_rate, std::uint16_t in_channels,
                          std::uint32_t out_rate, std::uint16_t out_channels) noexcept {
    if (in_rate == 0 || out_rate == 0) return ConfigStatus::zero_rate;
    if (in_channels == 0 || out_channels == 0) return ConfigStatus::zero_channels;
    if (const auto r = resampling(in_rate, out_rate); r && !r->supported()) return ConfigStatus::ratio_too_large;
    return ConfigStatus::ok;
}

Converter::Converter(std::uint32_t in_rate, std::uint16_t in_channels, std::uint32_t out_rate,
                     std::uint16_t out_channels, SampleFormat format, const KernelSet& kernels)
    : in_channels_(in_channels), out_channels_(out_channels), format_(format), kernels_(&kernels) {
    if (const auto r = resampling(in_rate, out_rate)) {
        fir_.emplace(*r, kernels.fir);
        // ceil(up / down) + 1 outputs make room for one input whatever acc is.
        scratch_floats_ = std::max<std::size_t>(scratch_block, (std::size_t{r->up} + r->down - 1) / r->down + 1);
        resampled_ = uninitialized_array<float>(scratch_floats_);
    }
}

bool Converter::measure(std::size_t nbytes, Call& p) const noexcept {
    constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    p.nbytes = nbytes;
    p.frames = nbytes / frame_bytes() + (held_ + nbytes % frame_bytes()) / frame_bytes();
    std::size_t samples = p.frames, bytes;
    if (fir_ && !fir_->output_count(p.frames, samples)) return false;
    if (!checked_mul(samples, out_frame_bytes(), bytes) || bytes > limit) return false;
    p.out_samples = samples;
    p.out_bytes = bytes;
    return true;
}

std::uint64_t Converter::work(const Call& p) const noexcept {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t filter = 0, mixed, encoded, sum;
    if (fir_ && !checked_mul(std::uint64_t{p.out_samples}, std::uint64_t{fir_->taps()}, filter)) return most;
    if (!checked_mul(std::uint64_t{p.frames}, std::uint64_t{in_channels_}, mixed) ||
        !checked_mul(std::uint64_t{p.out_samples}, std::uint64_t{out_channels_}, encoded) ||
        !checked_add(filter, mixed, sum) || !checked_add(sum, encoded, sum))
        return most;
    return sum;
}

void Converter::prepare(const Call& p) {
    if (!partial_ && (held_ + p.nbytes) % frame_bytes() != 0)
        partial_ = uninitialized_array<std::uint8_t>(frame_bytes());
    if (fir_) fir_->prepare(p.frames);
}

// One call's progress through its input and output.
struct Converter::Cursor {
    const std::uint8_t* in;
    std::uint8_t* out;
    std::size_t left;  // whole frames of `in` not yet mixed
    bool direct;       // the filter writes its outputs straight to `out`
    float* mono;       // the call's own block, for frames the filter's line cannot take as they are
};

// The steps below are functions to be read one at a time; flattened, they compile into
// one body, so a short call pays for no calls between them.
[[gnu::flatten]] void Converter::run(const Call& p, const std::uint8_t* in,
                                     std::uint8_t* out) noexcept {
    if (p.frames == 0) {
        // Still short of a frame: keep the bytes for the next call.
        hold(in, p.nbytes);
        return;
    }

    // Frames are mixed a block at a time into the filter's delay line where it takes them
    // as they are, else into `mono`; each block is then resampled into the fixed scratch
    // and encoded, or encoded at once when the rates are equal.
    alignas(64) float mono[block];  // on a cache line: the split reads it a line at a time
    Cursor at{.in = in, .out = out, .left = p.frames, .direct = direct_to(out), .mono = mono};
    const std::uint8_t* const end = in + p.nbytes;
    // The first block starts with the held partial frame, once completed.
    convert_block(at, complete_held(at));
    while (at.left) convert_block(at, 0);
    hold(at.in, static_cast<std::size_t>(end - at.in));
}

bool Converter::direct_to(const std::uint8_t* out) const noexcept {
    // Mono float32 on a little-endian machine is the filter's own output: it is written
    // straight to `out` when that is aligned for floats, with no copy.
    return fir_ && format_ == SampleFormat::f32 && out_channels_ == 1 &&
           __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ &&
           reinterpret_cast<std::uintptr_t>(out) % alignof(float) == 0;
}

// Where the next block's frames are mixed: the filter's delay line when it takes them as
// they are, else the call's own block.
float* Converter::block_inputs(float* mono) noexcept {
    float* line = fir_ ? fir_->intake().at : nullptr;
    return line ? line : mono;
}

// Completes the held partial frame from the input and mixes it first into the next block;
// returns the frames it put there, 0 or 1.
std::size_t Converter::complete_held(Cursor& at) noexcept {
    if (!held_) return 0;
    const std::size_t need = frame_bytes() - held_;
    std::memcpy(partial_.get() + held_, at.in, need);
    kernels_->pcm.mix(partial_.get(), 1, in_channels_, block_inputs(at.mono));
    at.in += need;
    held_ = 0;
    --at.left;
    return 1;
}

// Frames the next block may take in all, of `rest` still to come: no more than a block of
// mixing, and no more than the scratch holds the outputs of; at least one. Where such
// blocks are cut against the filter's own is the filter's to say.
std::size_t Converter::block_frames(std::size_t rest, const Fir::Intake& intake) const noexcept {
    if (!fir_) return block;
    const std::uint64_t n = fir_->inputs_within(scratch_floats_);
    return Fir::next_block(intake, rest, n < block ? static_cast<std::size_t>(n) : block);
}

// One block: mixes its frames after the `filled` already there, reads the next block
// ahead, then resamples and encodes.
void Converter::convert_block(Cursor& at, std::size_t filled) noexcept {
    const Fir::Intake intake = fir_ ? fir_->intake() : Fir::Intake{nullptr, block};
    const bool stored = intake.at != nullptr;
    float* const dst = stored ? intake.at : at.mono;
    const std::size_t c = std::min(block_frames(at.left + filled, intake) - filled, at.left);
    kernels_->pcm.mix(at.in, c, in_channels_, dst + filled);
    at.in += c * frame_bytes();
    at.left -= c;
    // The next block's frames arrive while this one is filtered: up to 16 KiB of them
    // (a block of stereo), so that many channels do not push the filter's line out of L1.
    if (fir_ && at.left)
        fir_->read_next(at.in, std::min<std::size_t>(std::min(at.left, block) * frame_bytes(), 16384));
    emit(at, filled + c, stored);
}

// Resamples the block's `frames` into the fixed scratch, or straight to `out`, and encodes
// them; with the rates equal, encodes the block as it is.
void Converter::emit(Cursor& at, std::size_t frames, bool stored) noexcept {
    if (at.direct) {
        at.out += resample(at.mono, frames, stored, reinterpret_cast<float*>(at.out)) * sizeof(float);
        return;
    }
    const float* samples = at.mono;
    std::size_t count = frames;
    if (fir_) {
        count = resample(at.mono, frames, stored, resampled_.get());
        samples = resampled_.get();
    }
    const auto encode = format_ == SampleFormat::i16 ? kernels_->pcm.encode_i16 : kernels_->pcm.encode_f32;
    encode(samples, count, out_channels_, at.out);
    at.out += count * out_frame_bytes();
}

// Resamples the block of `frames` already in the filter's line (`stored`), or mixed into mono.
std::size_t Converter::resample(const float* mono, std::size_t frames, bool stored, float* to) noexcept {
    return stored ? fir_->process_stored(frames, to) : fir_->process_block(mono, frames, to);
}

// Keeps n bytes, short of a frame with those already held, for the next call.
void Converter::hold(const std::uint8_t* in, std::size_t n) noexcept {
    if (n) std::memcpy(partial_.get() + held_, in, n);
    held_ += n;
}

void Converter::reset() noexcept {
    if (fir_) fir_->reset();
    held_ = 0;
}

std::uint64_t Converter::latency_samples() const noexcept { return fir_ ? fir_->latency() : 0; }

}  // namespace sonoweave
