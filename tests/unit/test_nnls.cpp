#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nnls.h"

using namespace skolvar;

namespace {

struct Problem {
    int m, n;
    std::vector<double> A;  // column-major, leading dimension m
    std::vector<double> b;
};

struct Result {
    int mode;
    std::vector<double> x;
    double rnorm;
};

Result solve(Problem p, int cap = -1) {
    Result r{0, std::vector<double>(static_cast<std::size_t>(p.n), -7.0), -1.0};
    std::vector<double> w(static_cast<std::size_t>(p.n)), zz(static_cast<std::size_t>(p.m));
    std::vector<int> index(static_cast<std::size_t>(p.n));
    r.mode = cap < 0 ? nnls(p.A, p.m, p.m, p.n, p.b, r.x, r.rnorm, w, zz, index)
                     : detail::nnls_capped(p.A, p.m, p.m, p.n, p.b, r.x, r.rnorm, w, zz, index, cap);
    return r;
}

std::vector<double> residual(const Problem& p, const std::vector<double>& x) {
    std::vector<double> r(p.b);
    for (int j = 0; j < p.n; ++j)
        for (int i = 0; i < p.m; ++i) r[i] -= p.A[i + p.m * j] * x[j];
    return r;
}

double norm(const std::vector<double>& v) {
    double s = 0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
}

Problem random_problem(int m, int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> g;
    Problem p{m, n, std::vector<double>(static_cast<std::size_t>(m * n)), std::vector<double>(static_cast<std::size_t>(m))};
    for (double& a : p.A) a = g(gen);
    for (double& e : p.b) e = g(gen);
    return p;
}

}  // namespace

// Kuhn-Tucker conditions of min ||Ax - b||, x >= 0: with the gradient
// g = A^T (Ax - b), g_j = 0 where x_j > 0 and g_j >= 0 where x_j = 0.
class NnlsKkt : public testing::TestWithParam<std::tuple<int, int, unsigned>> {};

TEST_P(NnlsKkt, SolutionSatisfiesKuhnTucker) {
    const auto [m, n, seed] = GetParam();
    const Problem p = random_problem(m, n, seed);
    testing::internal::CaptureStdout();
    const Result r = solve(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(r.mode, 1);
    const std::vector<double> res = residual(p, r.x);
    EXPECT_NEAR(r.rnorm, norm(res), 1e-10);
    int positive = 0;
    for (int j = 0; j < n; ++j) {
        double g = 0;
        for (int i = 0; i < m; ++i) g -= p.A[i + m * j] * res[i];
        ASSERT_GE(r.x[j], 0.0);
        if (r.x[j] > 0) {
            ++positive;
            EXPECT_NEAR(g, 0.0, 1e-9) << "column " << j;
        } else {
            EXPECT_GE(g, -1e-9) << "column " << j;
        }
    }
    EXPECT_LE(positive, std::min(m, n));
}

INSTANTIATE_TEST_SUITE_P(RandomProblems, NnlsKkt,
                         testing::Values(std::tuple{1, 1, 1u}, std::tuple{5, 3, 2u}, std::tuple{8, 8, 3u},
                                         std::tuple{20, 7, 4u}, std::tuple{40, 15, 5u}, std::tuple{4, 10, 6u},
                                         std::tuple{30, 30, 7u}, std::tuple{60, 25, 8u}, std::tuple{12, 20, 9u}));

TEST(Nnls, KnownSolutions) {
    struct Case {
        const char* name;
        Problem p;
        std::vector<double> x;
        double rnorm;
    };
    const std::vector<Case> cases = {
        // Unconstrained optimum has a negative entry: it is clipped to the bound.
        {"identity", {3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, -2, 3}}, {1, 0, 3}, 2.0},
        // Every coefficient would be negative: x = 0, the residual is b.
        {"all at bound", {2, 1, {1, 1}, {-1, -1}}, {0}, std::sqrt(2.0)},
        // b lies in the cone of the columns: exact fit.
        {"exact", {3, 2, {1, 1, 0, 0, 1, 1}, {2, 5, 3}}, {2, 3}, 0.0},
        // Duplicate columns: any split of the coefficient fits; the sum is fixed.
        {"duplicate columns", {2, 2, {1, 1, 1, 1}, {3, 3}}, {}, 0.0},
        // Column 0 has the larger dual and enters first; with column 1 in, its
        // coefficient turns negative and it must leave again.
        {"leaves again", {3, 2, {2, 0, 0, 0.6, 0.6, 0.6}, {0.9, 1, 1}}, {0.0, 29.0 / 18.0}, std::sqrt(1.0 / 150.0)},
    };
    for (const Case& c : cases) {
        const Result r = solve(c.p);
        EXPECT_EQ(r.mode, 1) << c.name;
        EXPECT_NEAR(r.rnorm, c.rnorm, 1e-12) << c.name;
        if (c.x.empty()) {
            EXPECT_NEAR(r.x[0] + r.x[1], 3.0, 1e-12) << c.name;
            EXPECT_GE(std::min(r.x[0], r.x[1]), 0.0) << c.name;
        }
        for (std::size_t j = 0; j < c.x.size(); ++j) EXPECT_NEAR(r.x[j], c.x[j], 1e-12) << c.name << " " << j;
    }
}

TEST(Nnls, PositiveModelIsRecovered) {
    Problem p = random_problem(25, 9, 42);
    std::vector<double> truth(9);
    for (int j = 0; j < 9; ++j) truth[j] = 0.5 + j;
    for (int i = 0; i < 25; ++i) {
        p.b[i] = 0;
        for (int j = 0; j < 9; ++j) p.b[i] += p.A[i + 25 * j] * truth[j];
    }
    const Result r = solve(p);
    EXPECT_EQ(r.mode, 1);
    EXPECT_NEAR(r.rnorm, 0.0, 1e-10);
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(r.x[j], truth[j], 1e-10);
}

TEST(Nnls, BadDimensionsWriteNothing) {
    const Problem p{2, 2, {1, 0, 0, 1}, {1, 1}};
    std::vector<double> A = p.A, b = p.b, x(2, -7.0), w(2), zz(2);
    std::vector<int> index(2);
    double rnorm = -1.0;
    EXPECT_EQ(nnls(A, 2, 0, 2, b, x, rnorm, w, zz, index), 2);
    EXPECT_EQ(nnls(A, 2, 2, 0, b, x, rnorm, w, zz, index), 2);
    EXPECT_EQ(nnls(A, 1, 2, 2, b, x, rnorm, w, zz, index), 2);  // leading dimension below m
    EXPECT_EQ(x[0], -7.0);
    EXPECT_EQ(rnorm, -1.0);
}

// At the cap the notice is printed and the current (feasible) iterate comes
// back with its own residual norm.
TEST(Nnls, IterationCapPrintsNoticeAndReturnsCurrentSolution) {
    const Problem p{2, 2, {1, 0, 0, 1}, {1, 2}};  // needs two iterations, one per column
    testing::internal::CaptureStdout();
    const Result capped = solve(p, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n NNLS quitting on iteration count.\n");
    EXPECT_EQ(capped.mode, 3);
    EXPECT_NEAR(capped.x[0], 0.0, 1e-14);  // column 1 has the larger dual and entered first
    EXPECT_NEAR(capped.x[1], 2.0, 1e-14);
    EXPECT_NEAR(capped.rnorm, 1.0, 1e-14);

    testing::internal::CaptureStdout();
    const Result full = solve(p, 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(full.mode, 1);
    EXPECT_NEAR(full.x[0], 1.0, 1e-14);
    EXPECT_NEAR(full.rnorm, 0.0, 1e-14);
}
