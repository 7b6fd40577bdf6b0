/*
 * Checks a real symmetric eigensolver and its Householder reduction to tridiagonal form, against
 * exact small answers and against the algebra that defines an eigenbasis. The solver works in
 * place, so decompose runs it on its own copy and returns the overwritten matrix as V, beside the
 * eigenvalues and the status. Matrices are flat and row-major, and eigenvector k is column k of V,
 * paired with d[k].
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "eigen.h"

using namespace skolvar;

namespace {

struct Decomp {
    std::vector<double> V, d;
    int status;
};

// A is taken by value because the solver writes the eigenvectors over it; callers still hold their
// matrix for the residual checks. e is work space and is dropped.
Decomp decompose(std::vector<double> A, int n) {
    std::vector<double> d(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n));
    const int st = eigenRealSym(A, n, d, e);
    return {std::move(A), std::move(d), st};
}

void expect_matrix(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    // ASSERT_EQ leaves this helper on a size mismatch, so the loop can't index past the end of
    // want; the calling test carries on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

}  // namespace

// The small cases whose results are fixed exactly, signs and tie order included.
TEST(EigenRealSym, SmallFixedCases) {
    const double r = 1.0 / std::sqrt(2.0);
    struct Case {
        int n;
        std::vector<double> A, d, V;
    };
    // V is listed by rows but read by columns: for {1, 0, 0, 3} the value 3 comes first, and its
    // vector (0, 1) is column 0 of {0, 1, 1, 0}.
    const std::vector<Case> cases = {
        {1, {5.5}, {5.5}, {1.0}},
        {2, {2, 1, 1, 2}, {3, 1}, {r, r, r, -r}},
        {2, {1, 0, 0, 3}, {3, 1}, {0, 1, 1, 0}},
        {2, {2, 0, 0, 2}, {2, 2}, {0, 1, 1, 0}},  // the later equal value wins
        {3, {1, 0, 0, 0, 4, 0, 0, 0, 2}, {4, 2, 1}, {0, 0, 1, 1, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto res = decompose(c.A, c.n);
        EXPECT_EQ(res.status, 0);
        expect_matrix(res.d, c.d, 1e-14);
        expect_matrix(res.V, c.V, 1e-14);
    }
}

// A·V = V·diag(d), V'V = I and descending d on random symmetric matrices; the
// upper triangle is never read, so garbage there must not change anything.
TEST(EigenRealSym, RandomSymmetricMatricesProperties) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int n : {2, 3, 5, 8, 20, 45}) {
        SCOPED_TRACE(n);
        const auto N = static_cast<std::size_t>(n);
        std::vector<double> A(N * N);
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = 0; j <= i; ++j) A[i * N + j] = A[j * N + i] = u(gen);
        std::vector<double> lower = A;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t j = i + 1; j < N; ++j) lower[i * N + j] = 1e3 * u(gen);

        const auto res = decompose(A, n);
        const auto res_lower = decompose(lower, n);
        EXPECT_EQ(res.status, 0);
        // Compared exactly: both runs should do the same arithmetic on the same lower triangle, so
        // even a last-bit difference counts as a failure.
        EXPECT_EQ(res.d, res_lower.d);
        EXPECT_EQ(res.V, res_lower.V);

        for (std::size_t k = 0; k + 1 < N; ++k) EXPECT_GE(res.d[k], res.d[k + 1]);
        // The bound grows with the order to allow for rounding: 2e-12 for n = 2, 4.5e-11 for n =
        // 45.
        const double tol = 1e-12 * n;
        for (std::size_t i = 0; i < N; ++i)
            for (std::size_t k = 0; k < N; ++k) {
                double av = 0.0;
                for (std::size_t j = 0; j < N; ++j) av += A[i * N + j] * res.V[j * N + k];
                EXPECT_NEAR(av, res.V[i * N + k] * res.d[k], tol);
            }
        for (std::size_t k = 0; k < N; ++k)
            for (std::size_t l = 0; l < N; ++l) {
                double dot = 0.0;
                for (std::size_t i = 0; i < N; ++i) dot += res.V[i * N + k] * res.V[i * N + l];
                EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, tol);
            }
    }
}

// Repeated and zero eigenvalues (a rank-one matrix) still give an orthonormal
// basis, with the single non-zero eigenvalue first.
TEST(EigenRealSym, RankOneMatrix) {
    // v v' has the eigenvalue 1 + 4 + 9 + 16 = 30, with unit vector v / sqrt(30).
    const std::vector<double> v = {1, 2, 3, 4};
    std::vector<double> A(16);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) A[i * 4 + j] = v[i] * v[j];
    const auto res = decompose(A, 4);
    EXPECT_EQ(res.status, 0);
    EXPECT_NEAR(res.d[0], 30.0, 1e-12);
    for (std::size_t k = 1; k < 4; ++k) EXPECT_NEAR(res.d[k], 0.0, 1e-12);
    // A unit eigenvector is fixed only up to sign, hence fabs. The other columns belong to the
    // repeated eigenvalue 0, so their entries are not unique and can't be compared.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(std::fabs(res.V[i * 4]), v[i] / std::sqrt(30.0), 1e-12);
}

// An undefined entry never passes the negligibility test: status -1.
TEST(EigenRealSym, NaNEntryGivesFailureStatus) {
    // The NaN sits at row 2, column 0, in the lower triangle; in the upper one it would go unread.
    std::vector<double> A = {1, 0, 0, 0.5, 2, 0, std::numeric_limits<double>::quiet_NaN(), 0.3, 3};
    EXPECT_EQ(decompose(A, 3).status, -1);
}

// The reduction alone: V' A V is tridiagonal with d on the diagonal and e below.
TEST(HouseholderRealSym, ProducesOrthogonalTridiagonalisation) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const std::size_t N = 6;
    std::vector<double> A(N * N);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j <= i; ++j) A[i * N + j] = A[j * N + i] = u(gen);
    std::vector<double> Q = A, d(N), e(N);
    HouseholderRealSym(Q, static_cast<int>(N), d, e);
    EXPECT_EQ(e[0], 0.0);
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t c = 0; c < N; ++c) {
            double t = 0.0;
            for (std::size_t i = 0; i < N; ++i)
                for (std::size_t j = 0; j < N; ++j) t += Q[i * N + r] * A[i * N + j] * Q[j * N + c];
            // e[r] couples rows r - 1 and r, so (3, 2) and (2, 3) both expect e[3], while e[0] has
            // no partner and must be 0.
            double want = 0.0;
            if (r == c) want = d[r];
            else if (r == c + 1) want = e[r];
            else if (c == r + 1) want = e[c];
            EXPECT_NEAR(t, want, 1e-13) << r << "," << c;
        }
}
