/*
 * Checks the least-squares fits nnls_normal and ls_normal against two reference solvers that take
 * the full system. The generators build a random Problem from a seed, either a weighted tree
 * system or a dense one. A test fits it with a NormalFitWork made for the same sizes, and
 * expect_same_fit compares lengths and residual with gls_eig_opt for the bounded fit or simp_qr
 * and lsqr for the free one. The last tests feed singular and nearly singular systems, where the
 * normal equations alone are not enough.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "lsq.h"
#include "lsq_normal.h"
#include "split_test_util.h"

using namespace skolvar;

namespace {

// A random rooted tree code on n taxa, every length 0.1.
std::vector<utreec_join> random_topology(int n, std::mt19937& gen) {
    return testutil::random_joins(n, gen, [] { return 0.1; });
}

// A is stored by column: row i of column c is at i + m * c. Its m rows match the m entries of y.
struct Problem {
    int m, nb;
    std::vector<double> A, y;
};

// A weighted tree system: rows of the design matrix and the distances divided
// by random standard deviations; some true lengths are negative so that the
// bounds bind.
Problem weighted_tree_problem(int n, unsigned seed) {
    std::mt19937 gen(seed);
    // One row for each pair of taxa and one column for each branch of an unrooted tree: n = 4
    // gives 6 rows and 5 columns, n = 3 a square 3 by 3 system.
    const int m = n * (n - 1) / 2, nb = 2 * n - 3;
    std::vector<int> X(static_cast<std::size_t>(m * nb));
    create_Xmat(n, random_topology(n, gen), X);
    std::uniform_real_distribution<double> len(-0.05, 0.3), sd(0.02, 0.4);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<double> b(static_cast<std::size_t>(nb));
    for (double& e : b) e = len(gen);
    Problem p{m, nb, std::vector<double>(X.size()), std::vector<double>(static_cast<std::size_t>(m))};
    for (int i = 0; i < m; ++i) {
        const double s = sd(gen);
        double d = noise(gen);
        for (int c = 0; c < nb; ++c) {
            // The row and its distance are divided by the same s, so plain least squares on A and
            // y equals weighted least squares with weight 1 / s². Scaling only one of them would
            // change the true lengths.
            p.A[i + m * c] = X[i + m * c] / s;
            d += X[i + m * c] * b[c];
        }
        p.y[i] = d / s;
    }
    return p;
}

Problem dense_problem(int m, int nb, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g;
    Problem p{m, nb, std::vector<double>(static_cast<std::size_t>(m * nb)), std::vector<double>(static_cast<std::size_t>(m))};
    for (double& a : p.A) a = g(gen);
    for (double& e : p.y) e = g(gen);
    return p;
}

struct Fit {
    std::vector<double> x;
    double rss;
};

// Takes the problem by value, so the caller's A and y stay intact whatever gls_eig_opt does to its
// arguments.
Fit reference_nnls(Problem p) {
    Fit f{std::vector<double>(static_cast<std::size_t>(p.nb)), 0.0};
    f.rss = gls_eig_opt(p.m, p.nb, p.y, p.A, f.x);
    return f;
}

Fit reference_ls(const Problem& p) {
    Fit f{std::vector<double>(static_cast<std::size_t>(p.nb)), 0.0};
    // Q is the full m by m factor, not just nb columns: n = 30 gives m = 435 and 189225 entries.
    std::vector<double> Q(static_cast<std::size_t>(p.m * p.m)), R(static_cast<std::size_t>(p.nb * p.nb));
    simp_qr(p.m, p.nb, p.A, Q, R);
    f.rss = lsqr(p.m, p.nb, 1, Q, R, p.y, f.x);
    return f;
}

// The lengths are compared with an absolute tolerance, the residual with a relative one once it
// exceeds 1: a residual of 50 may differ by 5e-9. A failed ASSERT_EQ leaves only this helper, and
// the calling test goes on.
void expect_same_fit(const Fit& ref, const Fit& got) {
    ASSERT_EQ(ref.x.size(), got.x.size());
    for (std::size_t c = 0; c < ref.x.size(); ++c) EXPECT_NEAR(ref.x[c], got.x[c], 1e-9) << "column " << c;
    EXPECT_NEAR(ref.rss, got.rss, 1e-10 * std::max(1.0, ref.rss));
}

}  // namespace

TEST(NormalFit, NonNegativeMatchesFullSystemOnWeightedTrees) {
    for (int n : {3, 4, 7, 12, 30}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            const Problem p = weighted_tree_problem(n, seed);
            NormalFitWork work(p.m, p.nb);
            // Starting from -1 exposes an entry that the fit leaves unwritten: it would fail the
            // check for negative lengths below.
            Fit got{std::vector<double>(static_cast<std::size_t>(p.nb), -1.0), 0.0};
            // Copies taken before the fit, to show afterwards that it left its inputs unchanged.
            const std::vector<double> A0 = p.A, y0 = p.y;
            got.rss = nnls_normal(p.m, p.nb, p.y, p.A, got.x, work);
            expect_same_fit(reference_nnls(p), got);
            EXPECT_EQ(A0, p.A);
            EXPECT_EQ(y0, p.y);
            for (double e : got.x) EXPECT_GE(e, 0.0);
        }
    }
}

TEST(NormalFit, OneWorkServesManyFits) {
    // Equal n gives both problems the same m and nb, which is what lets one work object serve
    // both.
    const Problem a = weighted_tree_problem(10, 3), b = weighted_tree_problem(10, 4);
    NormalFitWork work(a.m, a.nb);
    Fit fa{std::vector<double>(static_cast<std::size_t>(a.nb)), 0.0}, fb = fa, fa2 = fa;
    fa.rss = nnls_normal(a.m, a.nb, a.y, a.A, fa.x, work);
    fb.rss = nnls_normal(b.m, b.nb, b.y, b.A, fb.x, work);
    fa2.rss = nnls_normal(a.m, a.nb, a.y, a.A, fa2.x, work);
    expect_same_fit(reference_nnls(b), fb);
    // Exact equality is intended: the same problem is fitted before and after another one, so
    // anything that b left behind in work and that reached the result would show.
    EXPECT_EQ(fa.x, fa2.x);
    EXPECT_EQ(fa.rss, fa2.rss);
}

TEST(NormalFit, UnconstrainedMatchesQr) {
    for (int n : {3, 5, 12, 30}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            const Problem p = weighted_tree_problem(n, seed);
            NormalFitWork work(p.m, p.nb);
            Fit got{std::vector<double>(static_cast<std::size_t>(p.nb)), 0.0};
            got.rss = ls_normal(p.m, p.nb, p.y, p.A, got.x, work);
            expect_same_fit(reference_ls(p), got);
        }
    }
}

TEST(NormalFit, DenseSystemsMatch) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const Problem p = dense_problem(40, 9, seed);
        NormalFitWork work(p.m, p.nb);
        Fit got{std::vector<double>(static_cast<std::size_t>(p.nb)), 0.0};
        got.rss = nnls_normal(p.m, p.nb, p.y, p.A, got.x, work);
        expect_same_fit(reference_nnls(p), got);
        // The same x is passed again, so the free fit must not depend on the bounded solution left
        // in it.
        got.rss = ls_normal(p.m, p.nb, p.y, p.A, got.x, work);
        expect_same_fit(reference_ls(p), got);
    }
}

// An exact additive tree metric is fitted with residual 0 and its own lengths.
TEST(NormalFit, AdditiveDistancesFitExactly) {
    std::mt19937 gen(11);
    const int n = 9, m = n * (n - 1) / 2, nb = 2 * n - 3;
    std::vector<int> X(static_cast<std::size_t>(m * nb));
    create_Xmat(n, random_topology(n, gen), X);
    std::vector<double> b(static_cast<std::size_t>(nb)), A(X.begin(), X.end()), y(static_cast<std::size_t>(m), 0.0);
    // Lengths 0.01 to 0.15 are positive, so the bounds do not bind and both fits share one answer.
    // They are all different, so swapped columns would be noticed.
    for (int c = 0; c < nb; ++c) b[c] = 0.01 * (c + 1);
    for (int i = 0; i < m; ++i)
        for (int c = 0; c < nb; ++c) y[i] += X[i + m * c] * b[c];
    NormalFitWork work(m, nb);
    std::vector<double> x(static_cast<std::size_t>(nb));
    // The limit is on a sum of squares: 36 rows each off by 1e-13 give 3.6e-25.
    EXPECT_LT(nnls_normal(m, nb, y, A, x, work), 1e-24);
    for (int c = 0; c < nb; ++c) EXPECT_NEAR(x[c], b[c], 1e-12);
    EXPECT_LT(ls_normal(m, nb, y, A, x, work), 1e-24);
    for (int c = 0; c < nb; ++c) EXPECT_NEAR(x[c], b[c], 1e-12);
}

// Two equal columns make the Gram matrix singular: the full system is fitted,
// with gls_eig_opt's own result.
TEST(NormalFit, SingularGramFallsBackToTheFullSystem) {
    Problem p = dense_problem(20, 4, 7);
    for (int i = 0; i < p.m; ++i) p.A[i + p.m * 3] = p.A[i + p.m * 1];
    NormalFitWork work(p.m, p.nb);
    Fit got{std::vector<double>(static_cast<std::size_t>(p.nb)), 0.0};
    got.rss = nnls_normal(p.m, p.nb, p.y, p.A, got.x, work);
    const Fit ref = reference_nnls(p);
    // With equal columns 1 and 3, weight can move between them without changing the residual, so
    // the solution is not unique and only the same solver path gives an identical x.
    EXPECT_EQ(ref.x, got.x);
    EXPECT_EQ(ref.rss, got.rss);
}

// A nearly dependent column: the unconstrained fit takes the QR road and
// agrees with simp_qr and lsqr.
TEST(NormalFit, IllConditionedUnconstrainedUsesQr) {
    Problem p = dense_problem(30, 5, 9);
    std::mt19937 gen(5);
    std::normal_distribution<double> g;
    // Columns 2 and 4 differ by about 1e-6. Forming the Gram matrix squares that to a relative
    // 1e-12, which leaves few correct digits in double precision.
    for (int i = 0; i < p.m; ++i) p.A[i + p.m * 4] = p.A[i + p.m * 2] + 1e-6 * g(gen);
    NormalFitWork work(p.m, p.nb);
    Fit got{std::vector<double>(static_cast<std::size_t>(p.nb)), 0.0};
    got.rss = ls_normal(p.m, p.nb, p.y, p.A, got.x, work);
    const Fit ref = reference_ls(p);
    // The lengths of the two nearly equal columns can become very large with opposite signs, so
    // the tolerance grows with the reference value.
    for (int c = 0; c < p.nb; ++c) EXPECT_NEAR(ref.x[c], got.x[c], 1e-6 * std::max(1.0, std::fabs(ref.x[c])));
    EXPECT_NEAR(ref.rss, got.rss, 1e-9 * std::max(1.0, ref.rss));
}
