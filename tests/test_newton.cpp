// The shifted Cholesky solve of the exact engine's Newton steps, on systems
// solved by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "exact/newton.h"

namespace {

using qvx::exact::shifted_cholesky_solve;

struct SolveCase {
    const char* name;
    std::vector<double> A;  // row-major
    int d;
    std::vector<double> b, x;  // x solved by hand
};

const SolveCase kSolves[] = {
    // Positive definite, solved as it stands: [[4,2,0],[2,3,1],[0,1,2]] (1,-1,2) = (2,1,3).
    {"positive_definite", {4, 2, 0, 2, 3, 1, 0, 1, 2}, 3, {2, 1, 3}, {1, -1, 2}},
    // Only the lower triangle is read: rubbish above it changes nothing.
    {"upper_triangle_ignored", {4, 99, -7, 2, 3, 1e6, 0, 1, 2}, 3, {2, 1, 3}, {1, -1, 2}},
    // diag(1, -1) is indefinite. The shifts tried are 0, 1e-10, 1e-9, ..., 1
    // (which leaves a zero pivot) and 10, the first that factors:
    // (1 + 10) x0 = 11 and (-1 + 10) x1 = 9.
    {"indefinite_shifted", {1, 0, 0, -1}, 2, {11, 9}, {1, 1}},
};

TEST(ShiftedCholeskySolve, HandSolvedSystems) {
    for (const SolveCase& c : kSolves) {
        const std::vector<double> x = shifted_cholesky_solve(c.A, c.d, c.b);
        ASSERT_EQ(x.size(), c.x.size()) << c.name;
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], 1e-14) << c.name << " x" << i;
    }
}

// A matrix no shift can factor gives no step rather than a NaN one.
TEST(ShiftedCholeskySolve, NoStepWhenNothingFactors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(shifted_cholesky_solve({nan, 0, 0, 1}, 2, {1, 1}).empty());
}

}  // namespace
