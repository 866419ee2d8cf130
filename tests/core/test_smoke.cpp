/*
 * Builds the 160:147 table and checks its phase count and per-phase tap lengths.
 */
#include <gtest/gtest.h>

#include "tables/tables.hpp"

TEST(Tables, PhaseCountAndLengths) {
    auto t = sonoweave::build_table(160, 147);
    EXPECT_EQ(t->up, 160u);
    EXPECT_EQ(t->taps, 33u);
    // Only phase 0 gets the extra tap: 33 + 159 × 32 = 5121 prototype taps.
    EXPECT_EQ(t->phase_length(0), 33u);
    EXPECT_EQ(t->phase_length(159), 32u);
}
