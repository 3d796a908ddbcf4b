/*
 * Solves symmetric systems and builds Cholesky factors, adding a growing multiple of the identity
 * to the diagonal whenever factoring fails, so a matrix that is not positive definite still yields
 * a factor or solution of a nearby shifted matrix. Matrices are row-major d-by-d vectors read
 * through at. The solver factors and then substitutes forward and back; the factor routine returns
 * L alone, and inverse_transpose turns such an L into the inverse of its transpose.
 */
#include "exact/newton.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qvx::exact {

namespace {

// Entry (i, j) of a row-major d-by-d matrix.
std::size_t at(int d, int i, int j) {
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(d) + static_cast<std::size_t>(j);
}

// Cholesky factor L of A + shift I in the lower triangle of L; false when a
// pivot is not positive (or not a number).
bool cholesky(const std::vector<double>& A, int d, double shift, std::vector<double>& L) {
    // The upper triangle keeps A's entries; only the lower triangle is overwritten and later read.
    L = A;
    for (int i = 0; i < d; ++i) {
        L[at(d, i, i)] += shift;
        for (int j = 0; j <= i; ++j) {
            double v = L[at(d, i, j)];
            for (int k = 0; k < j; ++k) v -= L[at(d, i, k)] * L[at(d, j, k)];
            if (i == j) {
                // The negated test also rejects a NaN pivot.
                if (!(v > 0.0)) return false;
                L[at(d, i, i)] = std::sqrt(v);
            } else {
                L[at(d, i, j)] = v / L[at(d, j, j)];
            }
        }
    }
    return true;
}

}  // namespace

std::vector<double> shifted_cholesky_solve(const std::vector<double>& A, int d, const std::vector<double>& b) {
    double top = 0.0;
    for (int i = 0; i < d; ++i) top = std::max(top, std::fabs(A[at(d, i, i)]));
    std::vector<double> L;
    double shift = 0.0;
    bool factored = false;
    // The shift starts at zero, then 1e-10 times the largest diagonal magnitude (at least 1),
    // growing tenfold per failed attempt; after 40 failures the result is empty.
    for (int attempt = 0; attempt < 40 && !factored; ++attempt) {
        factored = cholesky(A, d, shift, L);
        if (!factored) shift = shift == 0.0 ? 1e-10 * std::max(top, 1.0) : shift * 10.0;
    }
    if (!factored) return {};
    // Forward substitution with L, then back substitution with its transpose.
    std::vector<double> x = b;
    for (int i = 0; i < d; ++i) {
        for (int k = 0; k < i; ++k) x[static_cast<std::size_t>(i)] -= L[at(d, i, k)] * x[static_cast<std::size_t>(k)];
        x[static_cast<std::size_t>(i)] /= L[at(d, i, i)];
    }
    for (int i = d - 1; i >= 0; --i) {
        for (int k = i + 1; k < d; ++k)
            x[static_cast<std::size_t>(i)] -= L[at(d, k, i)] * x[static_cast<std::size_t>(k)];
        x[static_cast<std::size_t>(i)] /= L[at(d, i, i)];
    }
    return x;
}

std::vector<double> shifted_cholesky_factor(const std::vector<double>& A, int d, double top) {
    // Tries shifts 0, 1e-10 * top, then tenfold while below top: with top = 4 the last one tried
    // is 0.4. A top of zero or less tries nothing and returns empty.
    for (double shift = 0.0; shift < top; shift = shift == 0.0 ? 1e-10 * top : 10.0 * shift) {
        // Fresh zeros on each try, so the upper triangle of the returned factor is zero.
        std::vector<double> L(A.size(), 0.0);
        bool ok = true;
        for (int i = 0; i < d && ok; ++i)
            for (int j = 0; j <= i; ++j) {
                double sum = A[at(d, i, j)] + (i == j ? shift : 0.0);
                for (int m = 0; m < j; ++m) sum -= L[at(d, i, m)] * L[at(d, j, m)];
                if (i == j) {
                    if (!(sum > 0.0)) {
                        ok = false;
                        break;
                    }
                    L[at(d, i, i)] = std::sqrt(sum);
                } else {
                    L[at(d, i, j)] = sum / L[at(d, j, j)];
                }
            }
        if (ok) return L;
    }
    return {};
}

std::vector<double> inverse_transpose(const std::vector<double>& L, int d) {
    std::vector<double> Z(L.size(), 0.0);
    for (int c = 0; c < d; ++c)
        for (int i = d - 1; i >= 0; --i) {
            double sum = i == c ? 1.0 : 0.0;
            for (int m = i + 1; m < d; ++m) sum -= L[at(d, m, i)] * Z[at(d, m, c)];
            Z[at(d, i, c)] = sum / L[at(d, i, i)];
        }
    return Z;
}

}  // namespace qvx::exact
