// The polyphase resampler: output counts and exact stepping, agreement with a plain
// reference model, independence from block boundaries, reset, and the filter's
// behaviour on constant and delayed signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "convert/kernel_set.hpp"
#include "fir/fir.hpp"
#include "tables/tables.hpp"

namespace sonoweave {
namespace {

// A 128-bit GCC extension type, used to work out counts and bounds past size_t's range without
// wrapping.
__extension__ typedef unsigned __int128 u128;

// 44100 <-> 48000, 16000 <-> 48000, small factors both ways, and a coprime pair.
const Ratio ratios[] = {{160, 147}, {147, 160}, {3, 1}, {1, 3}, {2, 1}, {1, 2}, {7, 5}, {5, 7}};

// The FIR kernels from the set that simd::best() selects.
const fir::Kernels& best() { return kernel_set(simd::best()).fir; }

Fir make_fir(std::uint32_t up, std::uint32_t down) { return Fir(Ratio{up, down}, best()); }

// The output is sized to exactly the count output_count predicts. prepare(n) comes before
// process_block, in the order every caller here follows.
std::vector<float> feed(Fir& fir, const float* in, std::size_t n) {
    std::size_t count = 0;
    EXPECT_TRUE(fir.output_count(n, count));
    std::vector<float> out(count);
    fir.prepare(n);
    fir.process_block(in, n, out.data());
    return out;
}
std::vector<float> feed(Fir& fir, const std::vector<float>& in) { return feed(fir, in.data(), in.size()); }

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    return x;
}

// Compares bit patterns, which is stricter than ==: -0.0 and 0.0 differ here.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Output m is produced while input i = ceil((m + 1) down / up) - 1 is handled, by
// phase up - 1 - acc with acc = (i + 1) up - (m + 1) down, applied newest sample first
// to a zero history.
std::vector<float> reference(const CoefficientTable& t, std::uint32_t up, std::uint32_t down,
                             const std::vector<float>& x) {
    std::vector<float> y;
    for (std::uint64_t m = 0;; ++m) {
        // For up 3 and down 1: m = 0, 1, 2 give i = 0 with acc 2, 1, 0 and phases 0, 1, 2. Then m
        // = 3 gives i = 1, acc = 6 - 4 = 2 and phase 0.
        const std::uint64_t i = ((m + 1) * down + up - 1) / up - 1;
        if (i >= x.size()) break;
        const std::uint64_t acc = (i + 1) * up - (m + 1) * down;
        const std::size_t p = up - 1 - acc;
        float s = 0.0f;
        // The sum is accumulated in float from k = 0 upward. Taps that reach before the first
        // input see zero.
        for (std::size_t k = 0; k < t.phase_length(p); ++k)
            s = s + t.phase(p)[k] * (k <= i ? x[i - k] : 0.0f);
        y.push_back(s);
    }
    return y;
}

TEST(Fir, StartsEmpty) {
    Fir fir = make_fir(160, 147);
    EXPECT_EQ(fir.ratio(), (Ratio{160, 147}));
    EXPECT_EQ(fir.taps(), 33u);
    EXPECT_EQ(fir.acc(), 0u);
    EXPECT_EQ(fir.phase(), 0u);
}

TEST(Fir, OutputCountsAndAccumulator) {
    struct Step {
        std::size_t inputs, outputs;
        std::uint64_t acc;
    };
    struct Case {
        Ratio r;
        std::vector<Step> steps;  // from a fresh Fir, in order
    };
    // The outputs are (n * up + acc) / down and the new acc is the remainder. For 1:3, 10 inputs
    // give 10 / 3 = 3 outputs with acc 1, and the next 2 give (2 + 1) / 3 = 1 output with acc 0.
    // For 160:147, one input gives 1 output with acc 13.
    const Case cases[] = {
        {{1, 3}, {{10, 3, 1}, {2, 1, 0}}},
        {{1, 3}, {{2, 0, 2}, {0, 0, 2}, {1, 1, 0}}},
        {{160, 147}, {{147, 160, 0}}},
        {{160, 147}, {{1, 1, 13}, {146, 159, 0}}},
        {{147, 160}, {{1, 0, 147}, {1, 1, 134}}},
        {{3, 1}, {{5, 15, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        Fir fir = make_fir(c.r.up, c.r.down);
        std::uint64_t total_in = 0, total_out = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(testing::Message() << c.r.up << ":" << c.r.down << " after " << total_in
                                            << " inputs, block of " << s.inputs);
            std::size_t predicted;
            ASSERT_TRUE(fir.output_count(s.inputs, predicted));
            EXPECT_EQ(predicted, s.outputs);
            auto out = feed(fir, noise(s.inputs, 1));
            EXPECT_EQ(out.size(), s.outputs);
            EXPECT_EQ(fir.acc(), s.acc);
            total_in += s.inputs;
            total_out += out.size();
            // However the input is split, the running total stays floor(total_in * up / down), and
            // the phase is that total modulo up.
            EXPECT_EQ(total_out, total_in * c.r.up / c.r.down);
            EXPECT_EQ(fir.phase(), total_out % c.r.up);
        }
    }
}

TEST(Fir, MatchesReferenceModel) {
    for (Ratio r : ratios) {
        SCOPED_TRACE(testing::Message() << r.up << ":" << r.down);
        Fir fir(r, best());
        const CoefficientTable& table = fir.table();
        // The input covers the filter length several times over, plus an uneven tail.
        const auto x = noise(4 * fir.taps() + 37, 2);
        EXPECT_TRUE(same_bits(feed(fir, x), reference(table, r.up, r.down, x)));
    }
}

TEST(Fir, OutputIndependentOfBlockSplits) {
    std::mt19937 rng(3);
    for (Ratio r : ratios) {
        Fir whole = make_fir(r.up, r.down);
        const auto x = noise(3000, 4);
        const auto expected = feed(whole, x);
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(testing::Message() << r.up << ":" << r.down << " trial " << trial);
            Fir fir = make_fir(r.up, r.down);
            std::vector<float> got;
            // Block sizes from 0 (an empty call) to a few ring lengths.
            std::uniform_int_distribution<std::size_t> size(0, trial < 10 ? 3 : 3 * fir.taps());
            for (std::size_t at = 0; at < x.size();) {
                const std::size_t n = std::min(size(rng), x.size() - at);
                auto part = feed(fir, x.data() + at, n);
                got.insert(got.end(), part.begin(), part.end());
                at += n;
            }
            ASSERT_TRUE(same_bits(got, expected));
            // Besides the samples, the stepping state must end the same as after one call.
            EXPECT_EQ(fir.acc(), whole.acc());
            EXPECT_EQ(fir.phase(), whole.phase());
        }
    }
}

TEST(Fir, ResetEqualsFresh) {
    for (Ratio r : ratios) {
        SCOPED_TRACE(testing::Message() << r.up << ":" << r.down);
        Fir used = make_fir(r.up, r.down);
        feed(used, noise(101, 5));
        used.reset();
        EXPECT_EQ(used.acc(), 0u);
        EXPECT_EQ(used.phase(), 0u);
        Fir fresh = make_fir(r.up, r.down);
        const auto x = noise(500, 6);
        EXPECT_TRUE(same_bits(feed(used, x), feed(fresh, x)));
    }
}

TEST(Fir, ConstantInputGivesConstantOutput) {
    const float v = -0.37f;
    for (Ratio r : ratios) {
        SCOPED_TRACE(testing::Message() << r.up << ":" << r.down);
        Fir fir = make_fir(r.up, r.down);
        feed(fir, std::vector<float>(fir.taps(), v));  // the window now holds only v
        // Every phase sums to 1, so every sub-filter passes v.
        for (float y : feed(fir, std::vector<float>(5 * r.down, v))) ASSERT_NEAR(y, v, 2e-6f);
    }
}

TEST(Fir, TripledRateDelaysBySixteenInputs) {
    // Phase 0 of 3:1 is the unit impulse at tap 16: output 3k is input k - 16.
    Fir fir = make_fir(3, 1);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<float> x(300);
    for (float& v : x) {
        int s;
        do s = sample(rng);
        while (s == 0);  // the near-zero taps must not meet a zero sample
        v = static_cast<float>(s) / 32768.0f;
    }
    const auto y = feed(fir, x);
    ASSERT_EQ(y.size(), 3 * x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const float expected = k < 16 ? 0.0f : x[k - 16];
        // The value must be near-exact, and after scaling back to i16 units it must equal the
        // input sample exactly.
        EXPECT_NEAR(y[3 * k], expected, 1e-12f) << "k " << k;
        EXPECT_EQ(std::roundf(y[3 * k] * 32768.0f), expected * 32768.0f) << "k " << k;
    }
}

TEST(Fir, OutputCountRefusesWhatASizeCannotHold) {
    constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
    for (Ratio r : ratios) {
        Fir fir = make_fir(r.up, r.down);
        feed(fir, noise(1, 8));  // a non-zero accumulator where the ratio allows one
        const std::uint64_t acc = fir.acc();
        // The largest n whose count still fits, and its neighbours.
        const u128 limit = (static_cast<u128>(max) * r.down + r.down - 1 - acc) / r.up;
        std::vector<u128> ns = {0, 1, max / 2, max - 1, max};
        for (u128 d : {u128{0}, u128{1}, u128{2}})
            if (limit >= d) ns.push_back(limit - d), ns.push_back(limit + d);
        for (u128 n : ns) {
            // Neighbours above size_t's range cannot be passed, so they are skipped.
            if (n > max) continue;
            SCOPED_TRACE(testing::Message() << r.up << ":" << r.down << " n "
                                            << static_cast<std::uint64_t>(n));
            const u128 expected = (n * r.up + acc) / r.down;
            // out starts at a sentinel and is checked only when the call succeeds.
            std::size_t out = 12345;
            const bool ok = fir.output_count(static_cast<std::size_t>(n), out);
            // output_count must refuse exactly when the true count exceeds size_t.
            EXPECT_EQ(ok, expected <= max);
            if (ok) {
                EXPECT_EQ(out, static_cast<std::size_t>(expected));
            }
        }
    }
}

}  // namespace
}  // namespace sonoweave
