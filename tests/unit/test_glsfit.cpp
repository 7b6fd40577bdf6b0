/*
 * Checks GlsFit, a least-squares fitter of tree branch lengths that keeps transformed columns and
 * Gram entries between fits, against the full transform and solvers. A random problem supplies an
 * eigen system and scaled distances, random trees become 0/1 design matrices, and both routes fit
 * the same matrix. Some tests allow rounding; those on cache size, reuse and sharing between
 * threads demand equal bits, because a fit must not depend on what was computed before it. The
 * last two tests check that create_Xmat and Xb2utreec give the same results with caller-owned
 * scratch as without it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "glsfit.h"
#include "lapack.h"
#include "lsq.h"
#include "split_test_util.h"
#include "whiten.h"

using namespace skolvar;

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// A random rooted tree code, lengths in (0.01, 0.3) and the root's bl1 0.
std::vector<utreec_join> random_tree(int n, std::mt19937& gen) {
    std::uniform_real_distribution<double> len(0.01, 0.3);
    auto tc = testutil::random_joins(n, gen, [&] { return len(gen); });
    // The last record is the root, whose two edges form one branch of the unrooted tree. With bl1
    // at 0, bl0 alone is the length of that branch.
    tc.back().bl1 = 0.0;
    return tc;
}

// A random covariance of the distances with its eigen system, and scaled
// distances from a random tree with noise (some lengths negative, so that the
// bounds of the non-negative fit bind).
struct GlsProblem {
    // With n taxa there are P pairs (rows) and B branches (columns): n = 4 gives P = 6 and B = 5.
    // neig is how many eigen components the fit keeps, and so the length of yscal; eigval and
    // eigvec stay at full order P.
    int n, P, B, neig;
    std::vector<double> eigval, eigvec, yscal;
};

// One generator feeds the covariance, the tree, the lengths and the noise in turn, so a seed fixes
// the whole problem, and adding or moving a draw changes everything drawn after it.
GlsProblem make_problem(int n, int neig, unsigned seed) {
    std::mt19937 gen(seed);
    GlsProblem g{n, n * (n - 1) / 2, 2 * n - 3, neig, {}, {}, {}};
    const int P = g.P;
    std::normal_distribution<double> norm;
    std::vector<double> F(sz(P) * sz(P));
    for (double& f : F) f = norm(gen);
    g.eigvec.assign(sz(P) * sz(P), 0.0);
    std::uniform_real_distribution<double> diag(0.02, 0.3);
    for (int i = 0; i < P; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = 0.0;
            for (int k = 0; k < P; ++k) s += F[sz(i) * sz(P) + sz(k)] * F[sz(j) * sz(P) + sz(k)];
            g.eigvec[sz(i) * sz(P) + sz(j)] = g.eigvec[sz(j) * sz(P) + sz(i)] = 0.01 * s / P;
        }
        // F F^T alone is only positive semidefinite. Adding at least 0.02 to each diagonal entry
        // keeps every eigenvalue at about 0.02 or more, so the scaling by inverse square roots
        // stays well behaved.
        g.eigvec[sz(i) * sz(P) + sz(i)] += diag(gen);
    }
    g.eigval.assign(sz(P), 0.0);
    // The matrix is replaced in place: from here eigvec holds eigenvectors, vector k in column k
    // of the row-major array, with eigval in descending order. The first neig components are
    // therefore those of largest variance.
    eigen_sym_lapack(g.eigvec, P, g.eigval);

    std::vector<int> X(sz(P) * sz(g.B));
    create_Xmat(n, random_tree(n, gen), X);
    std::uniform_real_distribution<double> len(-0.05, 0.3);
    std::vector<double> b(sz(g.B));
    for (double& e : b) e = len(gen);
    std::vector<double> y(sz(P));
    for (int p = 0; p < P; ++p) {
        double d = 0.1 * norm(gen);
        // X is column-major, so the entry for pair p and branch c is at p + P * c, unlike the
        // row-major eigvec.
        for (int c = 0; c < g.B; ++c) d += X[sz(p) + sz(P) * sz(c)] * b[sz(c)];
        y[sz(p)] = d;
    }
    g.yscal.assign(sz(P), 0.0);
    scaly_eig(neig, P, g.eigval, g.eigvec, y, g.yscal);
    // Only the first neig entries belong to the fit; the tail of the P-long buffer is dropped so
    // that the length of yscal agrees with neig.
    g.yscal.resize(sz(neig));
    return g;
}

struct Fit {
    std::vector<double> x;
    double rss = 0.0;
};

// The fits the search made before: the full transform and the m-row solvers.
Fit reference_fit(const GlsProblem& g, const std::vector<int>& X, int nneg) {
    // The solvers get a copy of the scaled distances, so one problem can serve many fits.
    std::vector<double> Xs(sz(g.neig) * sz(g.B)), y(g.yscal);
    scalX_eig(g.P, g.neig, g.B, X, g.eigval, g.eigvec, Xs);
    Fit f{std::vector<double>(sz(g.B)), 0.0};
    if (nneg == 1) {
        f.rss = gls_eig_opt(g.neig, g.B, y, Xs, f.x);
    } else {
        // This branch needs neig >= B, since simp_qr throws InputError when there are fewer rows
        // than columns.
        std::vector<double> Q(sz(g.neig) * sz(g.neig)), R(sz(g.B) * sz(g.B));
        simp_qr(g.neig, g.B, Xs, Q, R);
        f.rss = lsqr(g.neig, g.B, 1, Q, R, y, f.x);
    }
    return f;
}

Fit cached_fit(GlsFit& gls, const GlsProblem& g, const std::vector<int>& X, int nneg) {
    // The lengths start at -7 so that an entry the fit fails to write stands out in the
    // comparison.
    Fit f{std::vector<double>(sz(g.B), -7.0), 0.0};
    f.rss = gls.fit(X, nneg, f.x);
    return f;
}

void expect_same_fit(const Fit& ref, const Fit& got) {
    // The tolerance on lengths grows with the largest reference length but never drops below 1e-8,
    // so lengths near 0 are not held to a relative error.
    double scale = 1.0;
    for (double e : ref.x) scale = std::max(scale, std::abs(e));
    for (std::size_t c = 0; c < ref.x.size(); ++c) EXPECT_NEAR(ref.x[c], got.x[c], 1e-8 * scale) << "column " << c;
    EXPECT_NEAR(ref.rss, got.rss, 1e-9 * std::max(1.0, ref.rss));
}

std::vector<int> xmat_of(int n, const std::vector<utreec_join>& tc) {
    std::vector<int> X(sz(n * (n - 1) / 2) * sz(2 * n - 3));
    create_Xmat(n, tc, X);
    return X;
}

}  // namespace

TEST(GlsFit, MatchesFullTransformAndSolvers) {
    for (int n : {4, 6, 9, 14, 25}) {
        const int P = n * (n - 1) / 2, B = 2 * n - 3;
        // The second value drops components but never goes below B, which the unconstrained
        // reference needs. For n = 4, two thirds of 6 pairs is 4, so B = 5 is used; for n = 9 it
        // is 24 of 36.
        for (int neig : {P, std::max(B, (2 * P) / 3)}) {
            for (int nneg : {1, 0}) {
                for (unsigned seed = 1; seed <= 3; ++seed) {
                    SCOPED_TRACE(testing::Message() << "n " << n << " neig " << neig << " nneg " << nneg << " seed "
                                                    << seed);
                    const GlsProblem g = make_problem(n, neig, seed);
                    GlsFit gls(n, neig, g.eigval, g.eigvec, g.yscal);
                    std::mt19937 gen(100 + seed);
                    for (int t = 0; t < 5; ++t) {
                        // The candidate trees come from a generator of their own, not the one that
                        // made the distances, so the fits are mostly of trees that do not match
                        // the data. One GlsFit serves all five, so later fits can meet columns
                        // left by earlier ones.
                        const auto X = xmat_of(n, random_tree(n, gen));
                        const Fit got = cached_fit(gls, g, X, nneg);
                        expect_same_fit(reference_fit(g, X, nneg), got);
                        if (nneg == 1) {
                            for (double e : got.x) EXPECT_GE(e, 0.0);
                        }
                    }
                }
            }
        }
    }
}

TEST(GlsFit, FewerComponentsThanBranchesFitsTheFullSystem) {
    // Here 9 equations face 13 unknown lengths. Only the non-negative fit is tried, because the QR
    // reference cannot take fewer rows than columns.
    const int n = 8, B = 2 * n - 3, neig = B - 4;
    const GlsProblem g = make_problem(n, neig, 11);
    GlsFit gls(n, neig, g.eigval, g.eigvec, g.yscal);
    std::mt19937 gen(5);
    for (int t = 0; t < 4; ++t) {
        const auto X = xmat_of(n, random_tree(n, gen));
        const Fit ref = reference_fit(g, X, 1), got = cached_fit(gls, g, X, 1);
        // The solution is not unique there; the statistic is.
        EXPECT_NEAR(ref.rss, got.rss, 1e-9 * std::max(1.0, ref.rss));
        for (double e : got.x) EXPECT_GE(e, 0.0);
    }
    // Each of the four fits must have been counted as a full fit, which shows that the
    // rank-deficient case took that route.
    EXPECT_EQ(gls.full_fits(), 4);
}

TEST(GlsFit, ExactTreeDistancesGiveZeroResidualAndTheLengths) {
    const int n = 10, P = n * (n - 1) / 2, B = 2 * n - 3;
    GlsProblem g = make_problem(n, P, 3);
    std::mt19937 gen(9);
    const auto tc = random_tree(n, gen);
    const auto X = xmat_of(n, tc);
    // Lengths in node_bl order: the root's child0 carries the whole root edge.
    std::vector<double> truth(sz(B), 0.0);
    for (int r = 0; r < n - 2; ++r) {
        truth[sz(node_id(tc[sz(r)].child0))] = tc[sz(r)].bl0;
        truth[sz(node_id(tc[sz(r)].child1))] = tc[sz(r)].bl1;
    }
    // Columns are node ids 0 to 2n - 4, so for n = 10 they end at 16 and node 17, the root's
    // second child, has none. The loop above stops before the root record for that reason, and the
    // whole root edge goes to child0.
    truth[sz(node_id(tc[sz(n - 2)].child0))] = tc[sz(n - 2)].bl0 + tc[sz(n - 2)].bl1;
    std::vector<double> y(sz(P));
    for (int p = 0; p < P; ++p) {
        double d = 0.0;
        for (int c = 0; c < B; ++c) d += X[sz(p) + sz(P) * sz(c)] * truth[sz(c)];
        y[sz(p)] = d;
    }
    // The scaled distances from make_problem belong to another, noisy tree and are replaced; its
    // eigen system is kept, since exact distances fit with zero residual under any positive
    // definite weighting.
    g.yscal.assign(sz(P), 0.0);
    scaly_eig(P, P, g.eigval, g.eigvec, y, g.yscal);
    GlsFit gls(n, P, g.eigval, g.eigvec, g.yscal);
    for (int nneg : {1, 0}) {
        const Fit f = cached_fit(gls, g, X, nneg);
        // The statistic is a sum of squares, so 1e-18 allows a residual vector of length about
        // 1e-9.
        EXPECT_NEAR(f.rss, 0.0, 1e-18);
        for (int c = 0; c < B; ++c) EXPECT_NEAR(f.x[sz(c)], truth[sz(c)], 1e-10) << "column " << c;
    }
}

TEST(GlsFit, ColumnsAreKeyedBySplitNotByPosition) {
    const int n = 12, P = n * (n - 1) / 2, B = 2 * n - 3;
    const GlsProblem g = make_problem(n, P, 4);
    GlsFit gls(n, P, g.eigval, g.eigvec, g.yscal);
    std::mt19937 gen(21);
    auto tc = random_tree(n, gen);
    const auto X = xmat_of(n, tc);
    const Fit first = cached_fit(gls, g, X, 1);
    const long made = gls.columns_made();
    // An empty cache makes one column per branch: 12 terminal and 9 internal, 21 in all.
    EXPECT_EQ(made, B);
    // The same tree rebuilt from its splits has other record order and node
    // ids, so its internal columns come in another order.
    Xb2utreec(n, X, first.x, tc);
    const auto X2 = xmat_of(n, tc);
    const Fit again = cached_fit(gls, g, X2, 1);
    EXPECT_EQ(gls.columns_made(), made);
    // Only the statistic is compared: the lengths follow column order, which differs between the
    // two matrices.
    EXPECT_NEAR(again.rss, first.rss, 1e-10 * std::max(1.0, first.rss));
}

TEST(GlsFit, SmallCacheGivesTheSameFits) {
    const int n = 9, P = n * (n - 1) / 2, B = 2 * n - 3;
    const GlsProblem g = make_problem(n, P - 5, 8);
    GlsFit big(n, g.neig, g.eigval, g.eigvec, g.yscal, 400);
    // Room for 16 columns holds one tree's 15 and a single spare, so moving between trees forces
    // evictions. The six trees have at most 9 + 6 * 6 = 45 different splits, which the cache of
    // 400 holds with ease.
    GlsFit small(n, g.neig, g.eigval, g.eigvec, g.yscal, B + 1);
    EXPECT_EQ(small.capacity(), B + 1);
    std::mt19937 gen(2);
    std::vector<std::vector<int>> trees;
    for (int t = 0; t < 6; ++t) trees.push_back(xmat_of(n, random_tree(n, gen)));
    // Revisits after evictions must find correct columns and Gram entries.
    for (int round = 0; round < 3; ++round)
        for (const auto& X : trees)
            for (int nneg : {1, 0}) {
                const Fit a = cached_fit(big, g, X, nneg), b = cached_fit(small, g, X, nneg);
                EXPECT_EQ(a.x, b.x);
                EXPECT_EQ(a.rss, b.rss);
            }
    // Remade columns show that the small cache did evict; without this the equalities above could
    // pass with nothing tested.
    EXPECT_GT(small.columns_made(), big.columns_made());
}

// The search hands each slot's GlsFit its own sequence of candidates, so a
// fit must not depend on what the caches hold: a fresh object, a reused one
// and one with a cache too small to keep anything agree bit for bit, on both
// weightings.
TEST(GlsFit, FitsDoNotDependOnTheCaches) {
    const int n = 11, P = n * (n - 1) / 2, B = 2 * n - 3;
    const GlsProblem g = make_problem(n, P, 12);
    // A covariance with that eigen system, and its factor.
    std::vector<double> L(sz(P) * sz(P));
    for (int i = 0; i < P; ++i)
        for (int j = 0; j < P; ++j) {
            double s = 0.0;
            for (int k = 0; k < P; ++k)
                s += g.eigvec[sz(i) * sz(P) + sz(k)] * g.eigval[sz(k)] * g.eigvec[sz(j) * sz(P) + sz(k)];
            L[sz(i) * sz(P) + sz(j)] = s;
        }
    // Entries (i, j) and (j, i) were summed with their factors in a different order and may differ
    // in the last bit; copying the lower triangle makes the matrix exactly symmetric.
    for (int i = 0; i < P; ++i)
        for (int j = 0; j < i; ++j) L[sz(j) * sz(P) + sz(i)] = L[sz(i) * sz(P) + sz(j)];
    CholWork cw(P);
    ASSERT_TRUE(chol_cov(L, P, cw));
    std::vector<double> ys(sz(P)), yraw(sz(P));
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> u(0.0, 0.5);
    for (double& v : yraw) v = u(gen);
    // whiten_y needs the factor itself, so it runs before invert_factor overwrites L. The Cholesky
    // fits below are given the inverted factor.
    whiten_y(P, L, yraw, ys);
    invert_factor(P, L);

    std::vector<std::vector<int>> trees;
    for (int t = 0; t < 8; ++t) trees.push_back(xmat_of(n, random_tree(n, gen)));
    for (bool chol : {false, true}) {
        SCOPED_TRACE(chol ? "Cholesky weights" : "eigen weights");
        const auto make = [&](int capacity) {
            // The two weightings carry different distances, ys and g.yscal, so fits are compared
            // only within one weighting.
            return chol ? GlsFit::cholesky(n, L, ys, capacity) : GlsFit(n, P, g.eigval, g.eigvec, g.yscal, capacity);
        };
        GlsFit reused = make(0), tiny = make(B + 1);
        for (int round = 0; round < 2; ++round)
            for (std::size_t t = 0; t < trees.size(); ++t)
                for (int nneg : {1, 0}) {
                    GlsFit fresh = make(0);
                    // The second round walks the trees backwards, so the reused and tiny objects
                    // meet each tree with other cache contents than in the first.
                    const auto& X = trees[round == 0 ? t : trees.size() - 1 - t];
                    const Fit a = cached_fit(fresh, g, X, nneg), b = cached_fit(reused, g, X, nneg),
                              c = cached_fit(tiny, g, X, nneg);
                    EXPECT_EQ(a.x, b.x);
                    EXPECT_EQ(a.rss, b.rss);
                    EXPECT_EQ(a.x, c.x);
                    EXPECT_EQ(a.rss, c.rss);
                }
    }
}

// Fits on several threads that share the caches (share()) give the bits of
// a fit made alone, while the threads make, evict and read each other's
// columns and Gram entries: small trees with many splits in common, in a
// cache too small to keep them.
TEST(GlsFit, SharedCachesGiveTheFitsMadeAlone) {
    const int n = 7, P = n * (n - 1) / 2, workers = 4;
    const GlsProblem g = make_problem(n, P, 21);
    std::mt19937 gen(23);
    std::vector<std::vector<int>> trees;
    for (int t = 0; t < 24; ++t) trees.push_back(xmat_of(n, random_tree(n, gen)));
    std::vector<Fit> alone;
    for (const auto& X : trees) {
        GlsFit fresh(n, P, g.eigval, g.eigvec, g.yscal);
        alone.push_back(cached_fit(fresh, g, X, 1));
    }
    GlsFit first(n, P, g.eigval, g.eigvec, g.yscal, 1, workers);
    // The requested capacity of 1 is raised to a floor of 7 + 4 * 4 + 1 = 24: the terminal columns
    // once, the n - 3 = 4 internal columns of one tree for each worker, and one spare.
    EXPECT_EQ(first.capacity(), n + workers * (n - 3) + 1);
    std::vector<GlsFit> fits;
    fits.push_back(std::move(first));
    // All sharers exist before the first thread starts, because push_back may move the elements
    // and would invalidate references held by a running thread.
    for (int w = 1; w < workers; ++w) fits.push_back(fits[0].share());
    // Each thread writes only its own element, and the counts are read after the joins, so no lock
    // is needed.
    std::vector<int> wrong(sz(workers), 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            std::mt19937 order(static_cast<unsigned>(w));
            for (int round = 0; round < 200; ++round) {
                const std::size_t t = order() % trees.size();
                const Fit f = cached_fit(fits[sz(w)], g, trees[t], 1);
                // The comparison is exact, and a NaN counts as wrong too, since it is unequal to
                // everything.
                if (f.x != alone[t].x || f.rss != alone[t].rss) ++wrong[sz(w)];
            }
        });
    for (auto& t : threads) t.join();
    for (int w = 0; w < workers; ++w) EXPECT_EQ(wrong[sz(w)], 0) << "thread " << w;
    // More than 31 columns made, with room for 24, means that some had to leave the cache.
    EXPECT_GT(fits[0].columns_made(), n + 24) << "nothing was evicted: the case shows little";
}

TEST(LsqWorkspace, CreateXmatWithScratchMatches) {
    std::mt19937 gen(7);
    for (int n : {3, 4, 7, 20}) {
        const int B = 2 * n - 3;
        // The scratch is not cleared between trees either, so each later call also meets what the
        // previous tree left there.
        std::vector<int> member(sz(B) * sz(n), 5);  // dirty on purpose
        for (int t = 0; t < 4; ++t) {
            const auto tc = random_tree(n, gen);
            // Starting from -1 exposes any entry left unwritten, zeros included.
            std::vector<int> X(sz(n * (n - 1) / 2) * sz(B), -1);
            create_Xmat(n, tc, X, member);
            EXPECT_EQ(X, xmat_of(n, tc));
        }
    }
}

TEST(LsqWorkspace, Xb2utreecWithScratchMatches) {
    std::mt19937 gen(8);
    for (int n : {3, 4, 5, 9, 30, 70}) {
        // One workspace serves five trees in a row, so state left over from one rebuild would show
        // in the next.
        XbWork work(n);
        const int B = 2 * n - 3;
        std::uniform_real_distribution<double> len(0.0, 1.0);
        for (int t = 0; t < 5; ++t) {
            const auto X = xmat_of(n, random_tree(n, gen));
            std::vector<double> x(sz(B));
            for (double& e : x) e = len(gen);
            // No valid record has a child of -1, so a record that is never filled in fails the
            // comparison below.
            std::vector<utreec_join> ref(sz(n - 1)), got(sz(n - 1), utreec_join{-1, -1, -1, -1});
            Xb2utreec(n, X, x, ref);
            Xb2utreec(n, X, x, got, work);
            for (int r = 0; r < n - 1; ++r) {
                SCOPED_TRACE(testing::Message() << "n " << n << " record " << r);
                EXPECT_EQ(ref[sz(r)].child0, got[sz(r)].child0);
                EXPECT_EQ(ref[sz(r)].child1, got[sz(r)].child1);
                EXPECT_EQ(ref[sz(r)].bl0, got[sz(r)].bl0);
                EXPECT_EQ(ref[sz(r)].bl1, got[sz(r)].bl1);
            }
        }
    }
}
