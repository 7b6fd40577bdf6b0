#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "eigen.h"
#include "lapack.h"
#include "lsq.h"
#include "thread_count.h"

using namespace skolvar;

namespace {

// A well-conditioned symmetric positive definite matrix: B B^T + I.
std::vector<double> random_spd(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto nn = static_cast<std::size_t>(n);
    std::vector<double> B(nn * nn), C(nn * nn);
    for (double& b : B) b = u(gen);
    for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t j = 0; j < nn; ++j) {
            double s = i == j ? 1.0 : 0.0;
            for (std::size_t k = 0; k < nn; ++k) s += B[i * nn + k] * B[j * nn + k];
            C[i * nn + j] = s;
        }
    return C;
}

struct Decomp {
    std::vector<double> V, d;
};

Decomp by_eigenRealSym(std::vector<double> A, int n) {
    std::vector<double> d(static_cast<std::size_t>(n)), e(static_cast<std::size_t>(n));
    eigenRealSym(A, n, d, e);
    return {std::move(A), std::move(d)};
}

Decomp by_lapack(std::vector<double> A, int n) {
    std::vector<double> d(static_cast<std::size_t>(n));
    eigen_sym_lapack(A, n, d);
    return {std::move(A), std::move(d)};
}

// The five-taxon tree ((0,1),(2,3),4) as a tree code.
std::vector<utreec_join> five_taxon_tree() {
    return {{0, 1, 0.1, 0.2}, {2, 3, 0.3, 0.1}, {5, 6, 0.2, 0.4}, {4, 7, 0.25, 0.0}};
}

struct Fit {
    double nonneg, unconstrained;
};

// The GLS statistics of one tree and one distance vector under a decomposition.
Fit gls_stats(const Decomp& dc, int n, int neig, const std::vector<double>& y0) {
    const int P = n * (n - 1) / 2, B = 2 * n - 3;
    const auto up = static_cast<std::size_t>(P), ub = static_cast<std::size_t>(B);
    std::vector<int> X(up * ub);
    create_Xmat(n, five_taxon_tree(), X);
    std::vector<double> y(y0), ys(up), Xs(up * ub), bl(ub), Q(up * up), R(ub * ub);
    scaly_eig(neig, P, dc.d, dc.V, y, ys);
    scalX_eig(P, neig, B, X, dc.d, dc.V, Xs);
    simp_qr(neig, B, Xs, Q, R);
    const double unc = lsqr(neig, B, 1, Q, R, ys, bl);
    const double nn = gls_eig_opt(neig, B, ys, Xs, bl);
    return {nn, unc};
}

}  // namespace

TEST(EigenSymLapack, EigenpairsMatchEigenRealSym) {
    for (int n : {1, 2, 6, 10, 28}) {
        const std::vector<double> A = random_spd(n, 17u + static_cast<unsigned>(n));
        const Decomp a = by_eigenRealSym(A, n);
        const Decomp b = by_lapack(A, n);
        const auto nn = static_cast<std::size_t>(n);
        for (std::size_t k = 0; k < nn; ++k) {
            EXPECT_NEAR(a.d[k], b.d[k], 1e-10 * std::fabs(a.d[0])) << "n " << n << " k " << k;
            if (k + 1 < nn) {
                EXPECT_GE(b.d[k], b.d[k + 1]);
            }
        }
        // A v = d v and unit length for every column.
        for (std::size_t k = 0; k < nn; ++k) {
            double len = 0.0;
            for (std::size_t i = 0; i < nn; ++i) {
                double av = 0.0;
                for (std::size_t j = 0; j < nn; ++j) av += A[i * nn + j] * b.V[j * nn + k];
                EXPECT_NEAR(av, b.d[k] * b.V[i * nn + k], 1e-10 * std::fabs(b.d[0]));
                len += b.V[i * nn + k] * b.V[i * nn + k];
            }
            EXPECT_NEAR(len, 1.0, 1e-12);
        }
    }
}

// The dispatcher hands large orders to LAPACK and small ones to eigenRealSym;
// on either side of the switch it must give eigenRealSym's eigenvalues.
TEST(EigenSymFast, AgreesWithEigenRealSymAcrossTheSwitch) {
    for (int n : {kLapackEigenOrder - 1, kLapackEigenOrder + 6}) {
        const std::vector<double> A = random_spd(n, 5u + static_cast<unsigned>(n));
        const Decomp a = by_eigenRealSym(A, n);
        std::vector<double> V(A), d(static_cast<std::size_t>(n));
        eigen_sym_fast(V, n, d);
        for (int k = 0; k < n; ++k) EXPECT_NEAR(a.d[k], d[k], 1e-10 * std::fabs(a.d[0])) << n << " " << k;
    }
}

// Eigenvectors may differ in sign between the two solvers; the GLS
// statistics do not depend on it.
TEST(EigenSymLapack, GlsStatisticsMatchEigenRealSym) {
    const int n = 5, P = 10;
    const std::vector<double> C = random_spd(P, 5u);
    const std::vector<double> y = {0.31, 0.52, 0.6, 0.48, 0.55, 0.61, 0.5, 0.42, 0.37, 0.58};
    const Decomp a = by_eigenRealSym(C, P);
    const Decomp b = by_lapack(C, P);
    for (int neig : {7, 9, 10}) {
        const Fit fa = gls_stats(a, n, neig, y);
        const Fit fb = gls_stats(b, n, neig, y);
        EXPECT_NEAR(fa.nonneg, fb.nonneg, 1e-10 * (1.0 + fa.nonneg)) << "neig " << neig;
        EXPECT_NEAR(fa.unconstrained, fb.unconstrained, 1e-10 * (1.0 + fa.unconstrained)) << "neig " << neig;
    }
}

// One workspace serves any number of decompositions of its order.
TEST(EigenSymLapack, ReusedWorkspaceGivesTheSameResult) {
    const int n = 12;
    SymEigWork ws(n);
    const std::vector<double> A = random_spd(n, 3u);
    std::vector<double> first(A), second(A), d1(12), d2(12);
    eigen_sym_lapack(first, n, d1, ws);
    eigen_sym_lapack(second, n, d2, ws);
    EXPECT_EQ(first, second);
    EXPECT_EQ(d1, d2);
}

// The tiled factor and product: U^T U gives back the matrix, S S^T the naive
// sums, and both are the same bit for bit on one thread and on four, at
// orders that span several tiles (and one that is no multiple of a tile).
TEST(TiledLapack, FactorAndProductDoNotDependOnTheThreadCount) {
    for (int n : {300, 613}) {
        const auto nn = static_cast<std::size_t>(n);
        const std::vector<double> C = random_spd(n, 11u + static_cast<unsigned>(n));
        std::vector<double> U1 = C, U4 = C;
        {
            ThreadCount one(1);
            ASSERT_EQ(lapack::potrf_upper(n, U1, n), 0);
        }
        {
            ThreadCount four(4);
            ASSERT_EQ(lapack::potrf_upper(n, U4, n), 0);
        }
        EXPECT_EQ(U1, U4) << n;
        // C is symmetric, so its column-major upper triangle is its row-major one.
        double worst = 0.0;
        for (std::size_t i = 0; i < nn; ++i)
            for (std::size_t j = i; j < nn; ++j) {
                double s = 0.0;
                for (std::size_t k = 0; k <= i; ++k) s += U1[k + nn * i] * U1[k + nn * j];
                worst = std::max(worst, std::abs(s - C[i + nn * j]) / std::abs(C[i + nn * i]));
            }
        EXPECT_LT(worst, 1e-12) << n;
        // A matrix that is not positive definite is refused at its first bad minor.
        std::vector<double> bad = C;
        bad[static_cast<std::size_t>(n - 5) * (nn + 1)] = -1.0;
        EXPECT_EQ(lapack::potrf_upper(n, bad, n), n - 4) << n;

        // S: n x L row-major is the column-major L x n matrix; C = S S^T.
        const int L = 97;
        std::mt19937 gen(5);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> S(nn * L);
        for (double& v : S) v = u(gen);
        std::vector<double> P1(nn * nn, 0.0), P4(nn * nn, 0.0);
        {
            ThreadCount one(1);
            lapack::syrk_upper(true, n, L, 1.0, S, L, 0.0, P1, n);
        }
        {
            ThreadCount four(4);
            lapack::syrk_upper(true, n, L, 1.0, S, L, 0.0, P4, n);
        }
        EXPECT_EQ(P1, P4) << n;
        for (std::size_t j = 0; j < nn; j += 37)
            for (std::size_t i = 0; i <= j; i += 11) {
                double s = 0.0;
                for (int k = 0; k < L; ++k) s += S[i * L + k] * S[j * L + k];
                EXPECT_NEAR(P1[i + nn * j], s, 1e-12 * L) << n << " " << i << " " << j;
            }
    }
}
