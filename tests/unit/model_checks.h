// Helpers shared by the substitution-model tests: an independent matrix
// exponential and block comparisons. Blocks use the pmat layout i + n*j.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace skolvar::testing {

// Matrices are flat vectors of n x n doubles, indexed through at(). matmul builds on it, and expm
// on matmul, to give reference values for the tests; the expect helpers report mismatches under
// the caller's label.
inline double& at(std::vector<double>& M, int n, int i, int j) {
    return M[static_cast<std::size_t>(i + n * j)];
}
inline double at(const std::vector<double>& M, int n, int i, int j) {
    return M[static_cast<std::size_t>(i + n * j)];
}

// The product goes into a new vector, so a caller may assign it back to an operand.
inline std::vector<double> matmul(const std::vector<double>& A, const std::vector<double>& B, int n) {
    std::vector<double> C(A.size(), 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) at(C, n, i, j) += at(A, n, i, k) * at(B, n, k, j);
    return C;
}

// exp(Q t) by scaling and squaring of a Taylor series; independent of any
// eigen decomposition.
inline std::vector<double> expm(const std::vector<double>& Q, int n, double t) {
    double norm = 0.0;
    for (double q : Q) norm = std::max(norm, std::fabs(q * t));
    int squarings = 0;
    double scale = t;
    // Halves until n times the largest entry is at most 0.5, which makes the series converge fast.
    // With n = 4 and a largest entry of 1, that takes 3 halvings and a scale of t/8.
    while (norm * n > 0.5) {
        norm /= 2;
        scale /= 2;
        ++squarings;
    }
    std::vector<double> E(Q.size(), 0.0), term(Q.size(), 0.0), A(Q.size());
    for (std::size_t k = 0; k < Q.size(); ++k) A[k] = Q[k] * scale;
    for (int i = 0; i < n; ++i) at(E, n, i, i) = at(term, n, i, i) = 1.0;
    for (int k = 1; k <= 30; ++k) {
        // Multiplying the previous term by A and dividing by k gives A^k/k! without computing a
        // factorial.
        term = matmul(term, A, n);
        for (std::size_t m = 0; m < term.size(); ++m) {
            term[m] /= k;
            E[m] += term[m];
        }
    }
    // Each squaring doubles the exponent, so 3 of them turn exp(Qt/8) into exp(Qt).
    for (int s = 0; s < squarings; ++s) E = matmul(E, E, n);
    return E;
}

inline void expect_rows_sum(const std::vector<double>& M, int n, double want, double tol, const char* what) {
    for (int i = 0; i < n; ++i) {
        double s = 0.0;
        for (int j = 0; j < n; ++j) s += at(M, n, i, j);
        EXPECT_NEAR(s, want, tol) << what << " row " << i;
    }
}

inline void expect_blocks_near(const std::vector<double>& a, const std::vector<double>& b, double tol,
                               const char* what) {
    // A size mismatch returns here, before b could be read past its end.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " entry " << k;
}

}  // namespace skolvar::testing
