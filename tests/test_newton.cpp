// The shifted Cholesky solve of the exact engine's Newton steps, on systems
// solved by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "exact/newton.h"

namespace {

using qvx::exact::shifted_cholesky_solve;

// A positive definite matrix is solved as it stands (no shift):
// [[4,2,0],[2,3,1],[0,1,2]] (1,-1,2) = (2,1,3).
TEST(ShiftedCholeskySolve, PositiveDefiniteSystemSolvedUnshifted) {
    const std::vector<double> A = {4, 2, 0, 2, 3, 1, 0, 1, 2};
    const std::vector<double> x = shifted_cholesky_solve(A, 3, {2, 1, 3});
    ASSERT_EQ(x.size(), 3u);
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], -1.0, 1e-14);
    EXPECT_NEAR(x[2], 2.0, 1e-14);
}

// Only the lower triangle is read: an upper triangle of rubbish changes nothing.
TEST(ShiftedCholeskySolve, ReadsTheLowerTriangleOnly) {
    const std::vector<double> A = {4, 99, -7, 2, 3, 1e6, 0, 1, 2};
    const std::vector<double> x = shifted_cholesky_solve(A, 3, {2, 1, 3});
    ASSERT_EQ(x.size(), 3u);
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], -1.0, 1e-14);
    EXPECT_NEAR(x[2], 2.0, 1e-14);
}

// diag(1, -1) is indefinite. The shifts tried are 0, 1e-10, 1e-9, ..., 1
// (which leaves a zero pivot) and 10, the first that makes it positive
// definite: (1 + 10) x0 = 11 and (-1 + 10) x1 = 9 give (1, 1).
TEST(ShiftedCholeskySolve, IndefiniteSystemTakesTheFirstShiftThatFactors) {
    const std::vector<double> x = shifted_cholesky_solve({1, 0, 0, -1}, 2, {11, 9});
    ASSERT_EQ(x.size(), 2u);
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], 1.0, 1e-14);
}

// A matrix no shift can factor gives no step rather than a NaN one.
TEST(ShiftedCholeskySolve, NoStepWhenNothingFactors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(shifted_cholesky_solve({nan, 0, 0, 1}, 2, {1, 1}).empty());
}

}  // namespace
