// Table design: sizes and layout, design values, unit-gain phases, reproducibility;
// the ratio cap and the rate reduction.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fir/plan.hpp"
#include "tables/tables.hpp"

namespace sonoweave {
namespace {

struct Sizes {
    std::uint32_t up, down;
    std::size_t prototype_length;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (phase count, length), in phase order
};

const Sizes sizes[] = {
    {160, 147, 5121, {{1, 33}, {159, 32}}},  // 44100 -> 48000
    {147, 160, 5121, {{123, 35}, {24, 34}}}, // 48000 -> 44100
    {3, 1, 97, {{1, 33}, {2, 32}}},          // 16000 -> 48000
    {1, 3, 97, {{1, 97}}},                   // 48000 -> 16000
    {2, 1, 65, {{1, 33}, {1, 32}}},
    {1, 2, 65, {{1, 65}}},
};

TEST(BuildTable, PhaseCountsAndLengths) {
    for (const Sizes& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.up << ":" << s.down);
        auto t = build_table({s.up, s.down});
        EXPECT_EQ(t->up, s.up);
        EXPECT_EQ(t->down, s.down);
        EXPECT_EQ(t->prototype_length, s.prototype_length);
        EXPECT_EQ(t->taps, s.runs.front().second);
        std::size_t p = 0, total = 0;
        for (auto [count, length] : s.runs)
            for (std::size_t i = 0; i < count; ++i, ++p) {
                EXPECT_EQ(t->phase_length(p), length) << "phase " << p;
                total += t->phase_length(p);
            }
        EXPECT_EQ(p, s.up);
        EXPECT_EQ(total, s.prototype_length);
    }
}

// Design values rounded to six decimals.
void expect_taps(const float* phase, std::size_t first, std::initializer_list<double> values) {
    for (double v : values) {
        EXPECT_NEAR(phase[first], v, 5e-7) << "tap " << first;
        ++first;
    }
}

TEST(BuildTable, DesignValuesTwoToOne) {
    auto t = build_table({2, 1});
    const float* p0 = t->phase(0);
    for (std::size_t k = 0; k < 33; ++k) {
        if (k == 16)
            EXPECT_EQ(p0[k], 1.0f);
        else
            EXPECT_LT(std::fabs(p0[k]), 1e-15) << "tap " << k;
    }
    const float* p1 = t->phase(1);
    expect_taps(p1, 14, {-0.201786, 0.633074, 0.633074, -0.201786});
    EXPECT_NEAR(p1[0], -4.09759e-6, 5e-12);
    EXPECT_NEAR(p1[31], -4.09759e-6, 5e-12);
    for (std::size_t k = 0; k < 32; ++k) EXPECT_FLOAT_EQ(p1[k], p1[31 - k]) << "tap " << k;
}

TEST(BuildTable, DesignValuesOneToTwo) {
    auto t = build_table({1, 2});
    ASSERT_EQ(t->taps, 65u);
    EXPECT_NEAR(t->phase(0)[32], 0.4999997, 5e-8);
    EXPECT_NEAR(t->phase(0)[31], 0.316537, 5e-7);
    EXPECT_NEAR(t->phase(0)[33], 0.316537, 5e-7);
}

TEST(BuildTable, DesignValuesThreeToOne) {
    auto t = build_table({3, 1});
    expect_taps(t->phase(1), 14, {-0.155425, 0.409411, 0.824943, -0.198688});
    // Raising the rate, phase up - p is phase p reversed: the prototype is symmetric.
    for (std::size_t k = 0; k < 32; ++k) EXPECT_FLOAT_EQ(t->phase(2)[k], t->phase(1)[31 - k]) << k;
}

TEST(BuildTable, EveryPhaseHasUnitGain) {
    // (44101, 48000) is a real pair of rates whose factors stay unreduced.
    const std::pair<std::uint32_t, std::uint32_t> ratios[] = {
        {160, 147}, {147, 160}, {3, 1}, {1, 3}, {2, 1}, {1, 2}, {44101, 48000}, {1, 6}};
    for (auto [up, down] : ratios) {
        SCOPED_TRACE(testing::Message() << up << ":" << down);
        auto t = build_table({up, down});
        for (std::size_t p = 0; p < t->up; ++p) {
            double sum = 0.0;
            for (std::size_t k = 0; k < t->phase_length(p); ++k) sum += t->phase(p)[k];
            ASSERT_NEAR(sum, 1.0, 1e-6) << "phase " << p;
        }
    }
}

TEST(BuildTable, PaddingAfterEachPhaseIsPositiveZero) {
    for (auto [up, down] : {std::pair{147u, 160u}, {160u, 147u}, {3u, 1u}}) {
        auto t = build_table({up, down});
        for (std::size_t p = 0; p < t->up; ++p)
            for (std::size_t k = t->phase_length(p); k < t->taps; ++k) {
                std::uint32_t bits;
                std::memcpy(&bits, t->phase(p) + k, sizeof bits);
                ASSERT_EQ(bits, 0u) << up << ":" << down << " phase " << p << " slot " << k;
            }
    }
}

TEST(BuildTable, BitIdenticalWhenBuiltTwice) {
    for (auto [up, down] : {std::pair{160u, 147u}, {147u, 160u}, {1u, 3u}}) {
        auto a = build_table({up, down}), b = build_table({up, down});
        ASSERT_NE(a.get(), b.get());
        ASSERT_EQ(a->taps, b->taps);
        EXPECT_EQ(std::memcmp(a->coeffs.get(), b->coeffs.get(), a->up * a->taps * sizeof(float)), 0)
            << up << ":" << down;
    }
}

// What a table keeps, all layouts counted, stays within 34 MiB at the cap, and no
// layout is larger than the phases themselves beyond 256 KiB of padding: a small up
// with a huge down costs no more than the designed taps. The copies the plan of the
// widest vectors asks for stay within 256 KiB each.
TEST(BuildTable, MemoryOfEveryLayoutIsBounded) {
    const std::uint64_t cap = max_factor;
    const auto widest = [](Ratio r) { return plan_fir(r, fir::quad_lanes, fir::quad_lanes).layouts; };
    using P = std::pair<std::uint64_t, std::uint64_t>;
    for (auto [up, down] : {P{cap, cap - 1}, P{cap - 1, cap}, P{1, cap}, P{cap, 1}, P{2, cap - 1},
                            P{3, cap - 1}, P{63, cap}, P{64, cap - 1}}) {
        const Ratio r{static_cast<std::uint32_t>(up), static_cast<std::uint32_t>(down)};
        EXPECT_LE(table_bytes(r, widest(r)), 34ull << 20) << up << ":" << down;
        const std::uint64_t F = std::max(up, down), taps = 32 * F / up + 1;
        if (up > 1) {
            EXPECT_LE(taps * (up + row_padding(r)) * 4, std::max<std::uint64_t>(taps * up * 4, 256 << 10))
                << up << ":" << down;
        }
    }
    for (std::uint32_t up = 2; up <= 4096; up += 97)
        for (std::uint32_t down : {up - 1, up + 1, 3 * up + 1, 4096u}) {
            const Ratio r{up, down};
            const Layouts l = widest(r);
            if (l.staggered) {
                EXPECT_LE(copy_rows(r, layout::staggered_slots) * layout::staggered_slots * 4, 256u << 10) << up << ":" << down;
            }
            if (l.quad) {
                EXPECT_LE(copy_rows(r, layout::quad_slots) * layout::quad_slots * 4, 256u << 10) << up << ":" << down;
            }
            // The quad copy shares the staggered copy's period and schedule.
            EXPECT_TRUE(layouts_allowed(r, l)) << up << ":" << down;
        }
}

// The layouts as the kernels read them, each table with every copy it may hold, and
// table_bytes against what a build holds: the designed counts of every array, which the
// figure covers with no more than the slack and the alignment of each copy, the record
// and its control block beyond them.
TEST(BuildTable, LayoutsAndTheirBytes) {
    for (auto [up, down] : {std::pair{160u, 147u}, {147u, 160u}, {2u, 73u}, {1u, 3u}, {44101u, 48000u}, {3u, 2u},
                            {441u, 80u}, {15u, 16u}}) {
        SCOPED_TRACE(testing::Message() << up << ":" << down);
        const Ratio r{up, down};
        const Layouts all{.staggered = true, .quad = true};
        const Layouts layouts = layouts_allowed(r, all) ? all : Layouts{};
        auto t = build_table(r, layouts);
        EXPECT_EQ(t->layouts, layouts);
        EXPECT_EQ(t->staggered != nullptr, layouts.staggered);
        EXPECT_EQ(t->quad_rows != nullptr, layouts.quad);
        std::uint64_t floats = std::uint64_t{t->up} * t->taps, ints = 0;
        if (up > 1) {
            // Rows of `up` slots, or padded past up + slot_pad with the first slots repeated.
            ASSERT_NE(t->rows, nullptr);
            EXPECT_TRUE(t->row_stride == up || t->row_stride >= up + layout::slot_pad);
            for (std::size_t k = 0; k < t->taps; ++k)
                for (std::size_t s = 0; s < t->row_stride; ++s)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(t->rows[k * t->row_stride + s]),
                              std::bit_cast<std::uint32_t>(t->phase(((s + 1) * down - 1) % up)[k]))
                        << "row " << k << " slot " << s;
            // The schedule runs slot_pad slots past `up`, a period of `down` inputs later.
            for (std::size_t s = 0; s <= layout::slot_pad; ++s)
                ASSERT_EQ(t->schedule[s + up], t->schedule[s] + static_cast<std::int32_t>(down)) << "slot " << s;
            floats += t->taps * t->row_stride;
            ints += up + layout::slot_pad + 1;
        } else {
            EXPECT_EQ(t->rows, nullptr);
        }
        // The staggered and quad copies: a period of whole `up`s, and the rows their
        // groups' first-row tables count.
        if (t->staggered) {
            const std::size_t P = t->staggered_period, groups = (P + layout::staggered_slots - 1) / layout::staggered_slots;
            EXPECT_EQ(P % up, 0u);
            EXPECT_EQ(t->staggered_first[groups], copy_rows(r, layout::staggered_slots));
            floats += layout::staggered_slots * std::uint64_t{t->staggered_first[groups]};
            ints += groups + 1 + P;
            if (t->quad_rows) {
                const std::size_t quads = (P + layout::quad_slots - 1) / layout::quad_slots;
                EXPECT_EQ(t->quad_first[quads], copy_rows(r, layout::quad_slots));
                floats += layout::quad_slots * std::uint64_t{t->quad_first[quads]};
                ints += quads + 1;
            }
        } else {
            EXPECT_EQ(t->quad_rows, nullptr);
        }
        const std::uint64_t held = 4 * (floats + ints) + sizeof(CoefficientTable);
        EXPECT_LE(held, table_bytes(r, layouts));
        EXPECT_LE(table_bytes(r, layouts), held + 1024);
    }
}

}  // namespace
}  // namespace sonoweave
