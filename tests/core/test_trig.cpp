// Our own sine and cosine: fixed values on every platform; on glibc x86-64, within an
// ulp of the C library over the design's arguments, and tables bit for bit as the
// design made them with std::sin and std::cos.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tables/tables.hpp"
#include "tables/trig.hpp"

#if defined(__GLIBC__) && defined(__x86_64__)
#define SONOWEAVE_GLIBC_X86_64 1
#else
#define SONOWEAVE_GLIBC_X86_64 0
#endif

namespace sonoweave {
namespace {

struct Known {
    double x, sin, cos;
};
// Correctly rounded values (as glibc gives them) at the reduction's hard cases: the
// doubles nearest pi, 2 pi, 16 pi and -4 pi, where the sine is tiny; the doubles
// nearest 29 pi/2 and 232 pi/2, the closest of all below 2^19 (2^-60.5 and 2^-57.5
// away); a quadrant edge; and the largest argument the precondition admits.
const Known known[] = {
    {0.0, 0.0, 1.0},
    {1.0, 0x1.aed548f090ceep-1, 0x1.14a280fb5068cp-1},
    {-0.75, -0x1.5cffc16bf8f0dp-1, 0x1.769fec655211fp-1},
    {0x1.921fb54442d18p+0, 1.0, 0x1.1a62633145c07p-54},
    {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53, -1.0},
    {0x1.921fb54442d18p+2, -0x1.1a62633145c07p-52, 1.0},
    {0x1.921fb54442d18p+5, -0x1.1a62633145c07p-49, 1.0},
    {-0x1.921fb54442d18p+3, 0x1.1a62633145c07p-51, 1.0},
    {0x1.6c6cbc45dc8dep+5, 1.0, -0x1.6d61b58c99c43p-61},
    {0x1.6c6cbc45dc8dep+8, 0x1.6d61b58c99c43p-58, 1.0},
    {0x1.2d97c7f3321d2p+1, 0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bccp-1},
    {0x1.3ffffffffffffp+4, 0x1.d36d8f55d3cd3p-1, 0x1.a1e043964a87ap-2},
    {0x1.fffffffffffffp+18, 0x1.57481ec7171cap-3, 0x1.f8c1986cbbf43p-1},
    {-0x1.5p-30, -0x1.5p-30, 1.0},
};

TEST(Trig, KnownValues) {
    for (const Known& k : known) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sine(k.x)), std::bit_cast<std::uint64_t>(k.sin))
            << "sin " << std::hexfloat << k.x << " = " << sine(k.x);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cosine(k.x)), std::bit_cast<std::uint64_t>(k.cos))
            << "cos " << std::hexfloat << k.x << " = " << cosine(k.x);
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sine(-0.0)), std::bit_cast<std::uint64_t>(-0.0));
}

// Distance in units in the last place, across zero too.
std::int64_t ulps(double a, double b) {
    auto ordered = [](double v) {
        const auto u = std::bit_cast<std::int64_t>(v);
        return u < 0 ? std::numeric_limits<std::int64_t>::min() - u : u;
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// Uniform arguments over the design's ranges: sin(x pi) with |x| <= 16 (17 pi leaves a
// margin), cos of theta, 2 theta and 3 theta for theta in [0, 2 pi] (6 pi, both signs).
TEST(Trig, WithinAnUlpOfGlibc) {
    if (!SONOWEAVE_GLIBC_X86_64) GTEST_SKIP() << "the reference is glibc on x86-64";
    const std::size_t n = 4'000'000;
    const double pi = 3.141592653589793;
    std::mt19937_64 rng(20240917);
    std::uniform_real_distribution<double> sin_arg(-17 * pi, 17 * pi), cos_arg(-6 * pi, 6 * pi);
    std::size_t sin_differ = 0, cos_differ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = sin_arg(rng), y = cos_arg(rng);
        const std::int64_t ds = ulps(sine(x), std::sin(x)), dc = ulps(cosine(y), std::cos(y));
        ASSERT_LE(ds, 1) << "sin " << std::hexfloat << x;
        ASSERT_LE(dc, 1) << "cos " << std::hexfloat << y;
        sin_differ += ds != 0;
        cos_differ += dc != 0;
    }
    RecordProperty("sin_differ_of_4M", std::to_string(sin_differ));
    RecordProperty("cos_differ_of_4M", std::to_string(cos_differ));
    std::printf("[ trig     ] of %zu arguments, sin differs from glibc by 1 ulp at %zu, cos at %zu\n", n,
                sin_differ, cos_differ);
    // Measured: about 0.9% for each. More means the kernels lost accuracy.
    EXPECT_LT(sin_differ, n / 50);
    EXPECT_LT(cos_differ, n / 50);
}

// Common rate pairs, odd pairs, integer factors 1..64 both ways, and 200 random reduced
// ratios whose larger factor is log-uniform up to 50000.
std::vector<Ratio> design_ratios() {
    std::vector<Ratio> r;
    const std::uint32_t rates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                   44100, 48000, 64000, 88200, 96000, 176400, 192000};
    for (std::uint32_t a : rates)
        for (std::uint32_t b : rates)
            if (a != b) r.push_back(Ratio::of(a, b));
    for (auto [a, b] : {std::pair{48000u, 44101u}, {44100u, 48001u}, {8000u, 44099u}}) {
        r.push_back(Ratio::of(a, b));
        r.push_back(Ratio::of(b, a));
    }
    for (std::uint32_t k = 1; k <= 64; ++k) {
        r.push_back({k, 1});
        r.push_back({1, k});
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> log_f(std::log(2.0), std::log(50000.0));
    while (r.size() < 182 + 6 + 128 + 200) {
        const auto f = static_cast<std::uint32_t>(std::exp(log_f(rng)));
        const std::uint32_t other = std::uniform_int_distribution<std::uint32_t>(1, f)(rng);
        const std::uint32_t g = std::gcd(f, other);
        if (rng() & 1)
            r.push_back({f / g, other / g});
        else
            r.push_back({other / g, f / g});
    }
    return r;
}

// The design with our sine and cosine gives the coefficients it gives with glibc's.
TEST(Trig, TablesAsWithGlibc) {
    if (!SONOWEAVE_GLIBC_X86_64) GTEST_SKIP() << "the reference is glibc on x86-64";
    const DesignTrig glibc{[](double x) { return std::sin(x); }, [](double x) { return std::cos(x); }};
    for (const Ratio q : design_ratios()) {
        const auto ours = build_table(q), want = build_table(q, {}, glibc);
        ASSERT_EQ(ours->taps, want->taps);
        ASSERT_EQ(std::memcmp(want->coeffs.get(), ours->coeffs.get(), std::size_t{q.up} * ours->taps * sizeof(float)), 0)
            << q.up << ":" << q.down;
    }
}

}  // namespace
}  // namespace sonoweave
