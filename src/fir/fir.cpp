#include "fir.hpp"

#include <algorithm>

namespace sonoweave {

Fir::Fir(std::shared_ptr<const CoefficientTable> table, std::uint32_t up, std::uint32_t down)
    : table_(std::move(table)),
      up_(up < 1 ? 1 : up),
      down_(down < 1 ? 1 : down),
      taps_(table_->taps),
      delay_(std::make_unique<float[]>(2 * taps_)) {}

void Fir::reset() noexcept {
    std::fill_n(delay_.get(), 2 * taps_, 0.0f);
    pos_ = 0;
    acc_ = 0;
    phase_ = 0;
}

std::uint64_t Fir::latency() const noexcept {
    // Output m is served by phase up - 1 - acc, which evaluates the upsampled,
    // filtered input at grid position m * down + down - 1; the prototype's centre
    // lies 16 F grid steps back. The lag in output samples is (16 F - down + 1) / down.
    const std::uint64_t F = std::max(up_, down_);
    const std::uint64_t lag = 16 * F - down_ + 1;
    return (2 * lag + down_) / (2 * static_cast<std::uint64_t>(down_));
}

void Fir::process_block(const float* in, std::size_t n, float* out) noexcept {
    const std::size_t N = taps_;
    float* const delay = delay_.get();
    const CoefficientTable& t = *table_;
    for (std::size_t i = 0; i < n; ++i) {
        delay[pos_] = in[i];
        delay[pos_ + N] = in[i];
        // The window delay[pos + 1 .. pos + N] runs oldest to newest; newest = w[N - 1].
        const float* newest = delay + pos_ + N;
        acc_ += up_;
        while (acc_ >= down_) {
            acc_ -= down_;
            // acc is now (i + 1) up - (m + 1) down, so phase up - 1 - acc puts output m
            // exactly on grid position m * down + down - 1: every output at its true time.
            const std::size_t p = up_ - 1 - acc_;
            const float* c = t.phase(p);
            const std::size_t K = t.phase_length(p);
            float y = 0.0f;
            for (std::size_t k = 0; k < K; ++k) y = y + c[k] * newest[-static_cast<std::ptrdiff_t>(k)];
            *out++ = y;
            phase_ = phase_ + 1 == up_ ? 0 : phase_ + 1;
        }
        pos_ = pos_ + 1 == N ? 0 : pos_ + 1;
    }
}

}  // namespace sonoweave
