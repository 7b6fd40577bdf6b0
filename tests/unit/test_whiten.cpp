#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lapack.h"
#include "whiten.h"

using namespace skolvar;

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Q diag(ev) Q^T (row-major) for a random orthogonal Q.
std::vector<double> with_eigenvalues(const std::vector<double>& ev, unsigned seed) {
    const int P = static_cast<int>(ev.size());
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> Q(sz(P) * sz(P)), d(sz(P));
    for (int i = 0; i < P; ++i)
        for (int j = 0; j <= i; ++j) Q[sz(i) * sz(P) + sz(j)] = Q[sz(j) * sz(P) + sz(i)] = u(gen);
    eigen_sym_fast(Q, P, d);  // columns of Q: an orthonormal basis
    std::vector<double> C(sz(P) * sz(P));
    for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j) {
            double s = 0.0;
            for (int k = 0; k < P; ++k) s += Q[sz(i) * sz(P) + sz(k)] * ev[sz(k)] * Q[sz(j) * sz(P) + sz(k)];
            C[sz(i) * sz(P) + sz(j)] = s;
        }
    // Exactly symmetric, as the covariance routines make it.
    for (int i = 0; i < P; ++i)
        for (int j = 0; j < i; ++j) C[sz(j) * sz(P) + sz(i)] = C[sz(i) * sz(P) + sz(j)];
    return C;
}

std::vector<double> spectrum(int P, double smallest, int zeros = 0, double zero = 0.0) {
    std::vector<double> ev(sz(P));
    for (int k = 0; k < P; ++k)
        ev[sz(k)] = k >= P - zeros ? zero : std::pow(smallest, static_cast<double>(k) / std::max(1, P - zeros - 1));
    return ev;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// Below order 64 the factor is made by plain loops, from 64 on by LAPACK:
// both are checked on each kind of matrix.
TEST(CholCov, AcceptsWhatIsWellConditionedAndRestoresTheRest) {
    struct Case {
        const char* what;
        std::vector<double> ev;
        bool accepted;
    };
    for (int P : {10, 70}) {
        const double share = numerically_zero_share(P);
        EXPECT_EQ(share, P * DBL_EPSILON);
        const std::vector<Case> cases = {
            {"well conditioned", spectrum(P, 1e-3), true},
            {"condition 1e10", spectrum(P, 1e-10), true},
            {"one negative eigenvalue", spectrum(P, 1e-3, 1, -1e-4), false},
            // A rank below P: what rounding leaves in place of the zeros
            // passes no test of positive definiteness worth the name.
            {"rank P-3", spectrum(P, 1e-2, 3, 0.0), false},
            {"eigenvalues of 1e-17", spectrum(P, 1e-2, 2, 1e-17), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "P " << P << ": " << c.what);
            const std::vector<double> C = with_eigenvalues(c.ev, 7);
            std::vector<double> L(C);
            CholWork w(P);
            ASSERT_EQ(chol_cov(L, P, w), c.accepted);
            if (!c.accepted) {
                EXPECT_TRUE(same_bits(L, C));
                EXPECT_FALSE(w.rcond() > share);
                continue;
            }
            EXPECT_GT(w.rcond(), share);
            // L L^T = C, and the strict upper triangle still holds C.
            double cmax = 0.0, err = 0.0;
            for (int i = 0; i < P; ++i)
                for (int j = 0; j < P; ++j) {
                    const std::size_t ij = sz(i) * sz(P) + sz(j);
                    if (j > i) {
                        EXPECT_EQ(L[ij], C[ij]);
                    }
                    double s = 0.0;
                    for (int k = 0; k <= std::min(i, j); ++k) s += L[sz(i) * sz(P) + sz(k)] * L[sz(j) * sz(P) + sz(k)];
                    err = std::max(err, std::abs(s - C[ij]));
                    cmax = std::max(cmax, std::abs(C[ij]));
                }
            EXPECT_LT(err, 1e-13 * cmax);
        }
    }
}

TEST(CholCov, UndefinedEntryIsRejectedAndLeftAsItWas) {
    for (int P : {10, 70}) {
        std::vector<double> C = with_eigenvalues(spectrum(P, 1e-2), 3);
        C[sz(2) * sz(P) + 1] = C[sz(1) * sz(P) + 2] = std::numeric_limits<double>::quiet_NaN();
        std::vector<double> L(C);
        CholWork w(P);
        EXPECT_FALSE(chol_cov(L, P, w));
        EXPECT_TRUE(same_bits(L, C));
    }
}

// Whitening by L gives L^-1 y and L^-1 X: multiplying back by L returns the
// input; the columns of whiten_X, made in groups on several threads, are
// those of forward_solve bit for bit.
TEST(CholCov, WhiteningInvertsTheFactor) {
    for (int P : {10, 70}) {
        const int B = 19;
        std::vector<double> L = with_eigenvalues(spectrum(P, 1e-4), 11);
        CholWork w(P);
        ASSERT_TRUE(chol_cov(L, P, w));
        std::mt19937 gen(4);
        std::vector<int> X(sz(P) * sz(B));
        for (int& x : X) x = static_cast<int>(gen() % 2);
        std::vector<double> y(sz(P)), ys(sz(P)), Xs(sz(P) * sz(B));
        for (std::size_t p = 0; p < y.size(); ++p) y[p] = p < 3 ? 0.0 : 0.01 * static_cast<double>(gen() % 100);
        whiten_y(P, L, y, ys);
        whiten_X(P, B, L, X, Xs);
        const auto back = [&](std::span<const double> z, std::size_t i) {
            double s = 0.0;
            for (std::size_t k = 0; k <= i; ++k) s += L[i * sz(P) + k] * z[k];
            return s;
        };
        for (std::size_t c = 0; c < sz(B); ++c) {
            std::vector<double> x(sz(P)), z(sz(P));
            for (std::size_t i = 0; i < sz(P); ++i) x[i] = X[i + sz(P) * c];
            forward_solve(P, L, x, z);
            EXPECT_TRUE(same_bits(z, std::vector<double>(Xs.begin() + static_cast<std::ptrdiff_t>(c * sz(P)),
                                                          Xs.begin() + static_cast<std::ptrdiff_t>((c + 1) * sz(P)))))
                << "column " << c;
        }
        for (std::size_t i = 0; i < sz(P); ++i) {
            EXPECT_NEAR(back(ys, i), y[i], 1e-12);
            for (std::size_t c = 0; c < sz(B); ++c)
                EXPECT_NEAR(back(std::span<const double>(Xs).subspan(c * sz(P), sz(P)), i), X[i + sz(P) * c], 1e-12);
        }
    }
}

// invert_factor leaves column p of L^-1 in row p of the upper triangle: L
// times it is the unit vector e_p, and the lower triangle still holds L.
TEST(CholCov, InvertedFactorHoldsTheColumnsOfTheInverse) {
    for (int P : {10, 70}) {
        std::vector<double> L = with_eigenvalues(spectrum(P, 1e-3), 5);
        CholWork w(P);
        ASSERT_TRUE(chol_cov(L, P, w));
        std::vector<double> W(L);
        invert_factor(P, W);
        for (int i = 0; i < P; ++i)
            for (int j = 0; j < i; ++j) EXPECT_EQ(W[sz(i) * sz(P) + sz(j)], L[sz(i) * sz(P) + sz(j)]);
        for (int p = 0; p < P; ++p)
            for (int i = 0; i < P; ++i) {
                double s = 0.0;
                for (int k = p; k <= i; ++k) s += L[sz(i) * sz(P) + sz(k)] * W[sz(p) * sz(P) + sz(k)];
                EXPECT_NEAR(s, i == p ? 1.0 : 0.0, 1e-10) << "column " << p << " row " << i;
            }
    }
}
