#include "tables.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "../common/memory.hpp"

namespace sonoweave {

bool ratio_supported(std::uint32_t up, std::uint32_t down) noexcept {
    return up >= 1 && down >= 1 && up <= max_factor && down <= max_factor;
}

std::uint32_t gcd32(std::uint32_t a, std::uint32_t b) noexcept {
    if (a < b) std::swap(a, b);
    while (b != 0) {
        std::uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

ReducedRatio reduce(std::uint32_t in_rate, std::uint32_t out_rate) noexcept {
    std::uint32_t g = gcd32(in_rate, out_rate);
    return {out_rate / g, in_rate / g};
}

std::shared_ptr<const CoefficientTable> build_table(std::uint32_t up, std::uint32_t down) {
    // Windowed sinc, 16 zero crossings each side, cut off at the lower Nyquist
    // frequency; every phase normalised to unit DC gain. The order of every
    // operation below is fixed: tables are bit-identical from build to build.
    const std::size_t P = up == 0 ? 1 : up;
    const std::size_t F = P > down ? P : down;
    const std::size_t N = 32 * F + 1;
    const double g = 2.0 * (0.5 / static_cast<double>(F));
    const double pi = 3.141592653589793;
    const double two_pi = 6.283185307179586;
    const double centre = static_cast<double>(16 * F);
    const double span = static_cast<double>(32 * F);

    auto table = std::make_shared<CoefficientTable>();
    table->up = static_cast<std::uint32_t>(P);
    table->down = down;
    table->prototype_length = N;
    table->taps = (N - 1) / P + 1;
    table->coeffs = std::make_unique<float[]>(P * table->taps);  // zero-filled

    {
        std::vector<double> h(N);
        for (std::size_t n = 0; n < N; ++n) {
            const double x = (static_cast<double>(n) - centre) * g;
            double s;
            if (std::fabs(x) < 1e-12) {
                s = 1.0;
            } else {
                const double y = x * pi;
                s = std::sin(y) / y;
            }
            const double theta = (static_cast<double>(n) * two_pi) / span;
            const double w = ((std::cos(theta) * -0.48829 + 0.35875) +
                              std::cos(theta + theta) * 0.14128) +
                             std::cos(theta * 3.0) * -0.01168;
            h[n] = w * (s * g);
        }
        float* c = table->coeffs.get();
        for (std::size_t n = 0; n < N; ++n)
            c[(n % P) * table->taps + n / P] = static_cast<float>(h[n]);
    }

    for (std::size_t p = 0; p < P; ++p) {
        float* c = table->coeffs.get() + p * table->taps;
        const std::size_t K = table->phase_length(p);
        double sum = 0.0;
        for (std::size_t k = 0; k < K; ++k) sum += static_cast<double>(c[k]);
        if (std::fabs(sum) > 1e-12)
            for (std::size_t k = 0; k < K; ++k)
                c[k] = static_cast<float>(static_cast<double>(c[k]) / sum);
    }

    if (P > 1) {
        const std::uint64_t up64 = P, down64 = down;
        const std::size_t W = P + CoefficientTable::slot_pad;
        table->row_stride = W;
        table->rows = uninitialized_array<float>(table->taps * W);
        table->schedule = uninitialized_array<std::int32_t>(W + 1);
        for (std::size_t s = 0; s < W; ++s) {
            const float* c = table->phase(((s + 1) * down64 - 1) % up64);
            for (std::size_t k = 0; k < table->taps; ++k) table->rows[k * W + s] = c[k];
        }
        // At most (up + 64) down / up <= 65 * max_factor: fits an int32.
        for (std::size_t s = 0; s <= W; ++s)
            table->schedule[s] = static_cast<std::int32_t>(((s + 1) * down64 + up64 - 1) / up64 - 1);
    }
    return table;
}

namespace registry {
namespace {

struct State {
    std::mutex mutex;
    bool poisoned = false;
    std::unordered_map<std::uint64_t, std::shared_ptr<const CoefficientTable>> tables;
};

// Created on first use and never destroyed: tables outlive every converter, and a
// thread still converting at interpreter shutdown must not see them torn down.
State& state() {
    static State* s = new State;
    return *s;
}

[[noreturn]] void poisoned() {
    throw std::logic_error("table registry poisoned: PoisonError { .. }");
}

}  // namespace

std::shared_ptr<const CoefficientTable> get_table(std::uint32_t up, std::uint32_t down) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.poisoned) poisoned();
    const std::uint64_t key = (static_cast<std::uint64_t>(up) << 32) | down;
    if (auto it = s.tables.find(key); it != s.tables.end()) return it->second;
    if (!ratio_supported(up, down)) throw std::logic_error("table ratio out of range");
    try {
        s.tables.reserve(s.tables.size() + 1);
        auto table = build_table(up, down);
        s.tables.emplace(key, table);
        return table;
    } catch (const std::bad_alloc&) {
        throw;  // nothing was inserted; the registry stays healthy
    } catch (...) {
        s.poisoned = true;
        throw;
    }
}

std::uint64_t count() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.poisoned) poisoned();
    return s.tables.size();
}

}  // namespace registry
}  // namespace sonoweave
