/*
 * Checks that seeding with 3 gives a first draw of 48 and counts one draw.
 */
#include <gtest/gtest.h>

#include "state/rng.h"

TEST(Rng, FirstDrawsOfSeedThree) {
    qvx::Rng rng;
    rng.seed(3);
    // s1 = 3 * 214013 + 2531011 = 3173050 -> (3173050 >> 16) & 0x7FFF = 48
    EXPECT_EQ(rng.next(), 48);
    EXPECT_EQ(rng.draws, 1);
}
