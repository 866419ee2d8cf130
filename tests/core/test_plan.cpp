// The filter's plan: which path serves a ratio on a target of a given width and which
// copies of the table it reads, as a table that reaches every path and every fetch; that a
// filter's table holds exactly those copies; and the buffer a plan takes only for a call
// long enough to use it.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

#include "fir/fir.hpp"
#include "fir/plan.hpp"
#include "kernel_sets.hpp"
#include "tables/tables.hpp"

namespace sonoweave {
namespace {

using fir::Fetch;

// The kernels of `lanes` lanes among those the tests run: scalar, the baseline's 4, and
// the emulated 8 and 16, whose reach is that of a target with permutes of their width.
const fir::Kernels& kernels_of_width(std::size_t lanes) {
    for (const test::NamedSet& k : test::kernel_sets())
        if (k.fir->lanes == lanes && (lanes != 4 || k.fir->reach == 0)) return *k.fir;
    ADD_FAILURE() << "no kernels of " << lanes << " lanes";
    return *test::scalar_set().fir;
}

struct PathCase {
    std::uint32_t up, down;
    std::size_t lanes;
    FirPath path;
    Fetch fetch;  // polyphase and periods only
    Layouts layouts = {};
};

constexpr Fetch any = Fetch::gathered;
constexpr Layouts staggered{.staggered = true}, quad{.staggered = true, .quad = true};

const PathCase path_cases[] = {
    {1, 3, 16, FirPath::decimation, any},
    {1, 3, 1, FirPath::decimation, any},
    // Lanes = inputs up to max_spread on vector targets; lanes = phases beyond, and on one lane.
    {3, 1, 4, FirPath::spread, any},
    {15, 1, 16, FirPath::spread, any},
    {16, 1, 16, FirPath::interpolation, any},
    {3, 1, 1, FirPath::interpolation, any},
    // The staggered rows on vector targets; the quad rows on 16 lanes where the period
    // leaves a partial group (147), not where it fills them (160).
    // Only the 16-lane targets read the quad copy, and a one-lane target neither.
    {160, 147, 16, FirPath::staggered, any, staggered},
    {147, 160, 16, FirPath::quad, any, quad},
    {147, 160, 8, FirPath::staggered, any, staggered},
    {441, 80, 16, FirPath::quad, any, quad},
    {441, 80, 4, FirPath::staggered, any, staggered},
    {147, 160, 1, FirPath::polyphase, Fetch::permuted1},
    // No staggered rows: consecutive outputs, fetched by the spread of L outputs.
    {44101, 48000, 16, FirPath::polyphase, Fetch::permuted2},
    {44101, 48000, 8, FirPath::polyphase, Fetch::permuted2},
    {44101, 48000, 4, FirPath::polyphase, Fetch::transposed},
    {3, 5000, 16, FirPath::polyphase, Fetch::gathered},
    {2003, 1000, 8, FirPath::polyphase, Fetch::permuted1},
    // Runs of whole periods where down and taps fit the scratch: always on 16 lanes, on 8
    // lanes where L outputs span a vector or more, on 4 lanes without permutes.
    {2003, 1000, 16, FirPath::periods, Fetch::permuted1},
    {2003, 1000, 4, FirPath::periods, Fetch::transposed},
    {33, 1000, 8, FirPath::periods, Fetch::gathered},
    {33, 1000, 1, FirPath::polyphase, Fetch::permuted1},
    {5, 1021, 16, FirPath::polyphase, Fetch::gathered},  // down + taps beyond the scratch
};

TEST(FirPlan, PathOfEachRatioAndWidth) {
    std::set<FirPath> paths;
    std::set<Fetch> fetches;
    for (const PathCase& c : path_cases) {
        const fir::Kernels& k = kernels_of_width(c.lanes);
        const FirPlan p = plan_fir({c.up, c.down}, k);
        SCOPED_TRACE(testing::Message() << c.up << ":" << c.down << " on " << c.lanes << " lanes: " << describe(p));
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.layouts, c.layouts);
        paths.insert(p.path);
        if (c.path == FirPath::polyphase || c.path == FirPath::periods) {
            EXPECT_EQ(p.fetch, c.fetch);
            fetches.insert(p.fetch);
        }
    }
    EXPECT_EQ(paths.size(), 7u) << "a path no case reaches";
    EXPECT_EQ(fetches.size(), fir::fetches) << "a fetch no case reaches";
}

// On every kernel set, emulated ones too: the plan names only entries the set has, and a
// filter runs its plan's `before` path until a call of take_at inputs takes the buffer.
TEST(FirPlan, EveryKernelSetHasThePlansEntriesAndTakesTheBufferOnce) {
    for (const test::NamedSet& set : test::kernel_sets()) {
        const fir::Kernels& k = *set.fir;
        for (const PathCase& c : path_cases) {
            Fir fir(Ratio{c.up, c.down}, k);
            const FirPlan& p = fir.plan();
            SCOPED_TRACE(testing::Message() << set.name << " " << c.up << ":" << c.down << ": " << describe(p));
            const std::size_t f = static_cast<std::size_t>(p.fetch);
            switch (p.path) {
            case FirPath::decimation: EXPECT_TRUE(k.decimate && k.split); break;
            case FirPath::interpolation: EXPECT_TRUE(k.interpolate); break;
            case FirPath::spread: EXPECT_TRUE(k.spread); break;
            case FirPath::polyphase: EXPECT_TRUE(k.polyphase[f]); break;
            case FirPath::periods: EXPECT_TRUE(k.periods[f] && k.polyphase[f]); break;
            case FirPath::staggered: EXPECT_TRUE(k.staggered); break;
            case FirPath::quad: EXPECT_TRUE(k.quad && k.staggered); break;
            }
            const bool buffered = p.path == FirPath::periods || p.path == FirPath::quad;
            EXPECT_EQ(p.buffer_floats != 0, buffered);
            EXPECT_EQ(fir.path(), p.before);
            EXPECT_EQ(p.before == p.path, !buffered);
            if (!buffered) continue;
            fir.prepare(p.take_at - 1);
            EXPECT_EQ(fir.path(), p.before);
            fir.prepare(p.take_at);
            EXPECT_EQ(fir.path(), p.path);
            EXPECT_EQ(fir.intake().room, p.long_block);
        }
    }
}

// The table a filter reads holds exactly the copies its plan reads, on every kernel set:
// the quad copy only where 16 lanes take the quad path, the staggered copy only on vector
// targets. So a table costs no memory for a copy its target never reads.
TEST(FirPlan, TheFiltersTableHoldsTheCopiesItsPlanReads) {
    for (const test::NamedSet& set : test::kernel_sets())
        for (const PathCase& c : path_cases) {
            const Fir fir(Ratio{c.up, c.down}, *set.fir);
            SCOPED_TRACE(testing::Message() << set.name << " " << c.up << ":" << c.down << ": " << describe(fir.plan()));
            EXPECT_EQ(fir.table().layouts, fir.plan().layouts);
            EXPECT_EQ(fir.table().staggered != nullptr, fir.plan().layouts.staggered);
            EXPECT_EQ(fir.table().quad_rows != nullptr, fir.plan().layouts.quad);
            EXPECT_EQ(fir.plan().layouts.quad, fir.plan().path == FirPath::quad);
            EXPECT_EQ(fir.plan().layouts.staggered,
                      fir.plan().path == FirPath::quad || fir.plan().path == FirPath::staggered);
        }
    // Without the quad copy 48000 -> 44100 takes a fifth less memory.
    const Ratio r{147, 160};
    EXPECT_LT(table_bytes(r, staggered) * 5, table_bytes(r, quad) * 4);
}

// A table built elsewhere without a copy the plan reads is refused rather than misread.
TEST(FirPlan, AFilterRefusesATableWithoutItsCopies) {
    const fir::Kernels& k = kernels_of_width(16);
    EXPECT_THROW(Fir(build_table({147, 160}, staggered), k), std::logic_error);
    EXPECT_NO_THROW(Fir(build_table({147, 160}, quad), k));
}

}  // namespace
}  // namespace sonoweave
