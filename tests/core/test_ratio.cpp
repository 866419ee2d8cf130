// Rate ratios: reduction, the factor cap, and the filter's length and exact delay.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/ratio.hpp"

namespace sonoweave {
namespace {

TEST(Ratio, SupportedUpToTheCap) {
    EXPECT_EQ(max_factor, 131072u);
    struct Case {
        std::uint32_t up, down;
        bool supported;
    };
    for (Case c : {Case{1, 1, true}, Case{131072, 1, true}, Case{1, 131072, true}, Case{131072, 131071, true},
                   Case{44101, 48000, true}, Case{131073, 1, false}, Case{1, 131073, false}, Case{0, 1, false},
                   Case{1, 0, false}, Case{0xFFFFFFFFu, 1, false}})
        EXPECT_EQ((Ratio{c.up, c.down}.supported()), c.supported) << c.up << ":" << c.down;
}

TEST(Ratio, GcdAndReduce) {
    EXPECT_EQ(gcd32(48000, 44100), 300u);
    EXPECT_EQ(gcd32(44100, 48000), 300u);
    EXPECT_EQ(gcd32(7, 7), 7u);
    EXPECT_EQ(gcd32(1, 0xFFFFFFFFu), 1u);
    EXPECT_EQ(gcd32(0xFFFFFFFFu, 0xFFFFFFFEu), 1u);
    EXPECT_EQ(gcd32(0xFFFFFFFEu, 0x7FFFFFFFu), 0x7FFFFFFFu);

    struct Case {
        std::uint32_t in_rate, out_rate, up, down;
    };
    for (Case c : {Case{44100, 48000, 160, 147}, Case{48000, 44100, 147, 160},
                   Case{16000, 48000, 3, 1}, Case{48000, 16000, 1, 3}, Case{8000, 16000, 2, 1},
                   Case{24000, 48000, 2, 1}, Case{48000, 44101, 44101, 48000},
                   Case{0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu}}) {
        const Ratio r = Ratio::of(c.in_rate, c.out_rate);
        EXPECT_EQ(r, (Ratio{c.up, c.down})) << c.in_rate << " -> " << c.out_rate;
    }
}

// Equal rates need no filter, and neither does a zero rate (construction refuses it first).
TEST(Ratio, ResamplingOnlyBetweenDifferentRates) {
    EXPECT_FALSE(resampling(48000, 48000));
    EXPECT_FALSE(resampling(0, 48000));
    EXPECT_FALSE(resampling(48000, 0));
    EXPECT_EQ(resampling(48000, 16000), (Ratio{1, 3}));
    EXPECT_FALSE(resampling(1, 131073)->supported());
}

// The filter's length and delay: 16 F grid steps to its centre, output m at grid position
// m down + down - 1, so a lag of (16 F - down + 1) / down outputs, rounded half up.
TEST(Ratio, LengthAndDelay) {
    struct Case {
        std::uint32_t up, down;
        std::uint64_t taps, delay_downs, delay_rounded;
    };
    for (Case c : {Case{3, 1, 33, 48, 48},        // 16 -> 48 kHz: 16 inputs of 3 outputs
                   Case{1, 3, 97, 46, 15},        // 48 -> 16 kHz: 46/3
                   Case{160, 147, 33, 2414, 16},  // 44.1 -> 48 kHz: 2414/147 = 16.42
                   Case{147, 160, 35, 2401, 15},  // 48 -> 44.1 kHz: 2401/160 = 15.006
                   Case{2, 1, 33, 32, 32}, Case{1, 2, 65, 31, 16}}) {  // 31/2 = 15.5 rounds up
        const Ratio r{c.up, c.down};
        SCOPED_TRACE(testing::Message() << c.up << ":" << c.down);
        EXPECT_EQ(r.prototype_length(), 32 * std::uint64_t{r.factor()} + 1);
        EXPECT_EQ(r.taps(), c.taps);
        EXPECT_EQ(r.delay_downs(), c.delay_downs);
        EXPECT_EQ(r.delay_rounded(), c.delay_rounded);
    }
}

}  // namespace
}  // namespace sonoweave
