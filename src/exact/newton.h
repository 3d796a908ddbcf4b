// The linear algebra of a Newton step: solving a symmetric system whose
// matrix may fail to be positive definite far from a maximum.
#pragma once

#include <vector>

namespace qvx::exact {

// Solves (A + shift I) x = b for the d-by-d symmetric matrix A (row-major,
// only its lower triangle read) by Cholesky, with the smallest shift of
// 0, 1e-10 max(1, max |A_ii|), ten times that, ... (at most 40 tries) that
// makes the matrix positive definite. Empty when no shift does.
std::vector<double> shifted_cholesky_solve(const std::vector<double>& A, int d, const std::vector<double>& b);

// The Cholesky factor L of A + shift I (row-major, lower triangle, the rest
// 0) with the smallest shift of 0, 1e-10 top, ten times that, ... below
// `top` (the caller's largest |A_ii|) that succeeds; empty when none does.
std::vector<double> shifted_cholesky_factor(const std::vector<double>& A, int d, double top);

// Z = L^-T (upper triangular) of a lower-triangular factor L, column by
// column.
std::vector<double> inverse_transpose(const std::vector<double>& L, int d);

}  // namespace qvx::exact
