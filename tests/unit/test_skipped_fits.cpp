// The fits that a search may skip, and the cheaper arrangements of the fits
// it keeps. A non-negative fit never beats the unconstrained fit of the same
// tree, so a candidate whose unconstrained statistic lies above what it must
// beat can skip its NNLS; a search that skips them must visit the trees and
// return the results of one that fits every candidate. The arrangements
// (the Cholesky factor by rows, the weighted design taken from its 0/1
// matrix) must give the bits of the ones they replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aligned_data.h"
#include "covariance.h"
#include "glsfit.h"
#include "lapack.h"
#include "lsq.h"
#include "lsq_normal.h"
#include "nj.h"
#include "spr.h"
#include "split_test_util.h"
#include "thread_count.h"
#include "whiten.h"

using namespace skolvar;

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }
constexpr double kInf = std::numeric_limits<double>::infinity();

// A tree's weighted least-squares system: its design matrix, random standard
// deviations, and distances from lengths of which some are negative, so that
// the non-negative fit differs from the unconstrained one.
struct WlsProblem {
    int n, m, nb;
    std::vector<utreec_join> tc;
    std::vector<int> X;
    std::vector<double> sd, y, A;  // A = X with row q divided by sd[q]
};

WlsProblem wls_problem(int n, unsigned seed) {
    std::mt19937 gen(seed);
    WlsProblem p{n, n * (n - 1) / 2, 2 * n - 3, testutil::random_tree(n, gen), {}, {}, {}, {}};
    p.X.resize(sz(p.m) * sz(p.nb));
    create_Xmat(n, p.tc, p.X);
    std::uniform_real_distribution<double> len(-0.05, 0.3), sd(0.02, 0.4);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<double> b(sz(p.nb));
    for (double& e : b) e = len(gen);
    p.sd.resize(sz(p.m));
    p.y.resize(sz(p.m));
    p.A.resize(p.X.size());
    for (int q = 0; q < p.m; ++q) {
        p.sd[sz(q)] = sd(gen);
        double d = noise(gen);
        for (int c = 0; c < p.nb; ++c) d += p.X[sz(q + p.m * c)] * b[sz(c)];
        p.y[sz(q)] = d / p.sd[sz(q)];
    }
    for (int c = 0; c < p.nb; ++c)
        for (int q = 0; q < p.m; ++q)
            p.A[sz(q + p.m * c)] = static_cast<double>(p.X[sz(q + p.m * c)]) / p.sd[sz(q)];
    return p;
}

double sum_of_squares(const std::vector<double>& v) {
    double s = 0.0;
    for (double e : v) s += e * e;
    return s;
}

}  // namespace

// The row-by-row factor makes every entry with the subtractions of the
// column-by-column one, in their order: the same bits, the same smallest
// pivot share, and the same refusal of a singular matrix.
TEST(CholeskyInPlace, SameBitsAsColumnByColumn) {
    for (int n : {3, 5, 12, 30}) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const WlsProblem p = wls_problem(n, seed);
            const std::size_t nb = sz(p.nb);
            std::vector<double> G(nb * nb);
            for (std::size_t i = 0; i < nb; ++i)
                for (std::size_t j = 0; j < nb; ++j) {
                    double s = 0.0;
                    for (int q = 0; q < p.m; ++q) s += p.A[q + p.m * i] * p.A[q + p.m * j];
                    G[i + nb * j] = s;
                }
            const auto gram = [&](std::size_t i, std::size_t j) { return G[i + nb * j]; };
            std::vector<double> R1(nb * nb, -1.0), R2(G), work(2 * nb);
            double share1 = 0.0, share2 = 0.0;
            ASSERT_TRUE(normal_eq::cholesky_upper(nb, gram, R1, &share1));
            ASSERT_TRUE(normal_eq::cholesky_in_place(nb, R2, work, &share2));
            EXPECT_EQ(R1, R2) << "n " << n << " seed " << seed;
            EXPECT_EQ(share1, share2);
            EXPECT_GT(share1, 0.0);
            EXPECT_LE(share1, 1.0);

            // Column 1 made equal to column 0: no trustworthy pivot at 1.
            for (std::size_t i = 0; i < nb; ++i) G[i + nb] = G[i];
            for (std::size_t j = 0; j < nb; ++j) G[1 + nb * j] = G[nb * j];
            std::vector<double> R3(G);
            EXPECT_FALSE(normal_eq::cholesky_upper(nb, gram, R1));
            EXPECT_FALSE(normal_eq::cholesky_in_place(nb, R3, work));
        }
    }
}

// The weighted fits taken from the 0/1 design give the bits of the fits on
// the divided matrix: on trees of every size (the smallest are held dense,
// the others as row lists) and on a matrix whose Gram factor is refused.
TEST(NormalFitWls, SameBitsAsTheDividedMatrix) {
    for (int n : {3, 4, 5, 7, 12, 30}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " seed " << seed);
            const WlsProblem p = wls_problem(n, seed);
            NormalFitWork wa(p.m, p.nb), wb(p.m, p.nb);
            std::vector<double> xa(sz(p.nb)), xb(sz(p.nb));
            EXPECT_EQ(nnls_normal(p.m, p.nb, p.y, p.A, xa, wa), nnls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, xb, wb));
            EXPECT_EQ(xa, xb);
            EXPECT_EQ(ls_normal(p.m, p.nb, p.y, p.A, xa, wa), ls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, xb, wb));
            EXPECT_EQ(xa, xb);
            // And from the tree itself.
            NormalFitWork wt(p.m, p.nb);
            EXPECT_EQ(nnls_normal(p.m, p.nb, p.y, p.A, xa, wa), nnls_normal_tree(n, p.y, p.tc, p.sd, xb, wt));
            EXPECT_EQ(xa, xb);
            EXPECT_EQ(ls_normal(p.m, p.nb, p.y, p.A, xa, wa), ls_normal_tree(n, p.y, p.tc, p.sd, xb, wt));
            EXPECT_EQ(xa, xb);
        }
    }
    // Two equal columns: both go to the fits of the full system.
    WlsProblem p = wls_problem(12, 5);
    for (int q = 0; q < p.m; ++q) {
        p.X[sz(q + p.m)] = p.X[sz(q)];
        p.A[sz(q + p.m)] = p.A[sz(q)];
    }
    NormalFitWork wa(p.m, p.nb), wb(p.m, p.nb);
    std::vector<double> xa(sz(p.nb)), xb(sz(p.nb));
    EXPECT_EQ(nnls_normal(p.m, p.nb, p.y, p.A, xa, wa), nnls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, xb, wb));
    EXPECT_EQ(xa, xb);
    EXPECT_EQ(ls_normal(p.m, p.nb, p.y, p.A, xa, wa), ls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, xb, wb));
    EXPECT_EQ(xa, xb);
}

// The unconstrained statistic that decides a skip is never above the
// non-negative statistic beyond rounding; a fit given its own statistic to
// beat is never skipped and gives its own bits, and one that clearly cannot
// beat is skipped.
TEST(SkippedFits, BoundNeverAboveTheNonNegativeStatistic) {
    int bound_binds = 0;
    for (int n : {4, 6, 9, 15, 30}) {
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " seed " << seed);
            const WlsProblem p = wls_problem(n, 100 + seed);
            NormalFitWork work(p.m, p.nb);
            std::vector<double> x(sz(p.nb)), x2(sz(p.nb));
            const double stat = nnls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, x, work);
            EXPECT_EQ(nnls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, x2, work, stat), stat);
            EXPECT_EQ(x, x2);
            const double lower = work.lower_bound();
            EXPECT_LE(lower, stat + 1e-12 * sum_of_squares(p.y));
            if (lower < stat * (1 - 1e-6)) ++bound_binds;
            EXPECT_EQ(nnls_normal_wls(p.m, p.nb, p.y, p.X, p.sd, x2, work, 0.5 * lower), kSkippedFit);
        }
    }
    EXPECT_GT(bound_binds, 10) << "the constraints hardly ever bind: the cases show little";
}

namespace {

// One search of the 12-taxon alignment under each kind of fit the programs
// make, with and without skipping.
enum class Weights { wls_once, wls_per_tree, gls_factor, gls_eigen, gls_per_tree };

struct SearchData {
    skolvar::testing::AlignedData d;
    int n = 0, P = 0, B = 0;
    std::vector<double> y, sd, yscal;   // distances; WLS divisors and divided distances
    std::vector<double> C, lambda, E, ys_eig, W, ys_chol;
    std::vector<utreec_join> start;
};

SearchData search_data(int taxa) {
    DistSettings s;
    s.model = 4;
    s.kappa = 4.0;
    s.alpha = 0.5;
    s.ncatG = 4;
    s.nrate = 4;
    const std::string path = std::string(SKOLVAR_TEST_DATA) + "/gls_dna12.phy";
    FilePtr f(std::fopen(path.c_str(), "r"));
    EXPECT_TRUE(f);
    SearchData sd;
    skolvar::testing::AlignedData& d = sd.d;
    d = skolvar::testing::read_alignment(f.get(), s);
    d.n = taxa;
    d.names.resize(sz(taxa));
    d.codes.resize(sz(taxa) * sz(d.L));
    mladistf(d.model, d.L, d.n, d.codes, 1, d.pairs);
    skolvar::testing::add_nj_tree(d);
    sd.n = d.n;
    sd.P = d.npairs();
    sd.B = 2 * d.n - 3;
    const int n = sd.n, P = sd.P;
    sd.y.resize(sz(P));
    gety(n, d.pairs.dmat, sd.y);
    std::vector<double> dvar(sz(P));
    varmldistf(d.model.nchar, n, d.pairs.pair_counts, d.pairs.pair_sites, d.model.rate_probs, d.model.freq,
               d.pairs.pair_pmat, d.pairs.pair_dpmat, 1, dvar, d.names);
    sd.sd.resize(sz(P));
    sd.yscal.resize(sz(P));
    for (int q = 0; q < P; ++q) {
        sd.sd[sz(q)] = std::sqrt(dvar[sz(q)]);
        sd.yscal[sz(q)] = sd.y[sz(q)] / sd.sd[sz(q)];
    }
    sd.C.resize(sz(P) * sz(P));
    dnacov_prtree(d.model.nchar, d.L, n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.tree_dmat,
                  sd.C, d.names);
    sd.E = sd.C;
    sd.lambda.resize(sz(P));
    eigen_sym_fast(sd.E, P, sd.lambda);
    std::vector<double> yw(sd.y);
    sd.ys_eig.resize(sz(P));
    scaly_eig(P, P, sd.lambda, sd.E, yw, sd.ys_eig);
    sd.W = sd.C;
    CholWork cw(P);
    EXPECT_TRUE(chol_cov(sd.W, P, cw));
    sd.ys_chol.resize(sz(P));
    whiten_y(P, sd.W, sd.y, sd.ys_chol);
    invert_factor(P, sd.W);
    // A random start, so that the search improves several times.
    std::mt19937 gen(static_cast<unsigned>(taxa));
    sd.start = testutil::random_tree(n, gen);
    return sd;
}

}  // namespace

// The same on the GLS fits of a search (eigen and factor weights) over
// random trees of a real alignment.
TEST(SkippedFits, GlsBoundNeverAboveTheNonNegativeStatistic) {
    const SearchData s = search_data(12);
    const int n = s.n, P = s.P, B = s.B;
    const int neig = P - 20;
    GlsFit by_eig(n, neig, s.lambda, s.E, s.ys_eig), by_chol = GlsFit::cholesky(n, s.W, s.ys_chol);
    const double yy_eig = sum_of_squares(std::vector<double>(s.ys_eig.begin(), s.ys_eig.begin() + neig));
    const double yy_chol = sum_of_squares(s.ys_chol);

    std::mt19937 gen(77);
    std::vector<int> X(sz(P) * sz(B));
    std::vector<double> x(sz(B)), x2(sz(B));
    for (int t = 0; t < 40; ++t) {
        create_Xmat(n, testutil::random_tree(n, gen), X);
        for (GlsFit* g : {&by_eig, &by_chol}) {
            const double yy = g == &by_eig ? yy_eig : yy_chol;
            const double stat = g->fit(X, 1, x);
            EXPECT_EQ(g->fit(X, 1, x2, stat), stat) << "tree " << t;
            EXPECT_EQ(x, x2);
            EXPECT_LE(g->lower_bound(), stat + 1e-12 * yy) << "tree " << t;
            EXPECT_EQ(g->fit(X, 1, x2, 0.5 * g->lower_bound()), kSkippedFit);
            // Unconstrained fits are never skipped.
            const double free = g->fit(X, 0, x);
            EXPECT_EQ(g->fit(X, 0, x2, 0.0), free);
        }
    }
}

namespace {

// A candidate's workspace, one per slot.
struct Slot {
    // The GLS slots share one cache, as the search program's do.
    Slot(const SearchData& s, Weights w, const Slot* first, int workers)
        : X(sz(s.P) * sz(s.B)), x(sz(s.B)), T(sz(s.n) * sz(s.n)), dvar(sz(s.P)), sd(sz(s.P)), y(sz(s.P)),
          C(sz(s.P) * sz(s.P)), Xs(sz(s.P) * sz(s.B)), xb(s.n), work(s.P, s.B), chol(s.P) {
        if (first && first->gls)
            gls = std::make_unique<GlsFit>(first->gls->share());
        else if (w == Weights::gls_factor)
            gls = std::make_unique<GlsFit>(GlsFit::cholesky(s.n, s.W, s.ys_chol, 0, workers));
        else if (w == Weights::gls_eigen)
            gls = std::make_unique<GlsFit>(s.n, s.P - 10, s.lambda, s.E, s.ys_eig, 0, workers);
    }
    std::vector<int> X;
    std::vector<double> x, T, dvar, sd, y, C, Xs;
    XbWork xb;
    NormalFitWork work;
    CholWork chol;
    std::unique_ptr<GlsFit> gls;
};

struct SearchResult {
    int count = 0, evaluated = 0;
    std::vector<utreec_join> trees;
    std::vector<double> stats;
    long skipped = 0;
};

SearchResult search(const SearchData& s, Weights w, int ntrees, int nslots, bool skip) {
    std::vector<Slot> slots;
    slots.reserve(sz(nslots));
    for (int k = 0; k < nslots; ++k) slots.emplace_back(s, w, k == 0 ? nullptr : &slots[0], nslots);
    const int n = s.n, P = s.P, B = s.B;
    std::atomic<long> skipped{0};
    const SprFit fit = [&](std::span<utreec_join> tc, int slot, double must_beat) {
        Slot& ws = slots[sz(slot)];
        create_Xmat(n, tc, ws.X);
        double stat = 0.0;
        switch (w) {
            case Weights::wls_once:
                stat = nnls_normal_tree(n, s.yscal, tc, s.sd, ws.x, ws.work, must_beat);
                break;
            case Weights::wls_per_tree: {
                std::vector<utreec_join> copy(tc.begin(), tc.end());
                tree2dmat(n, s.d.pairs.dmat, copy, ws.T, 1e-12);
                varmldistf_tree(s.d.model.nchar, n, s.d.pairs.pair_counts, s.d.pairs.pair_sites, s.d.model, ws.T,
                                ws.dvar, s.d.names);
                for (int q = 0; q < P; ++q) {
                    ws.sd[sz(q)] = std::sqrt(ws.dvar[sz(q)]);
                    ws.y[sz(q)] = s.y[sz(q)] / ws.sd[sz(q)];
                }
                stat = nnls_normal_wls(P, B, ws.y, ws.X, ws.sd, ws.x, ws.work, must_beat);
                break;
            }
            case Weights::gls_factor:
            case Weights::gls_eigen:
                stat = ws.gls->fit(ws.X, 1, ws.x, must_beat);
                break;
            case Weights::gls_per_tree: {
                std::vector<utreec_join> copy(tc.begin(), tc.end());
                tree2dmat(n, s.d.pairs.dmat, copy, ws.T, 1e-12);
                dnacov_prtree(s.d.model.nchar, s.d.L, n, s.d.codes, s.d.pairs.pair_counts, s.d.pairs.pair_sites,
                              s.d.model, ws.T, ws.C, s.d.names);
                EXPECT_TRUE(chol_cov(ws.C, P, ws.chol));
                whiten_y(P, ws.C, s.y, ws.y);
                whiten_X(P, B, ws.C, ws.X, ws.Xs);
                stat = nnls_normal(P, B, ws.y, ws.Xs, ws.x, ws.work, must_beat);
                break;
            }
        }
        if (stat == kSkippedFit) {
            ++skipped;
            return stat;
        }
        Xb2utreec(n, ws.X, ws.x, tc, ws.xb);
        return stat;
    };
    SearchResult r;
    r.trees = s.start;
    r.count = spr_run(
        n, ntrees, r.trees, r.stats, nslots, fit, [&r](const SprSearch&, int evaluated) { r.evaluated = evaluated; },
        skip);
    r.skipped = skipped.load();
    return r;
}

struct SearchCase {
    Weights weights;
    int taxa;
};

class SkippingSearch : public ::testing::TestWithParam<SearchCase> {};

}  // namespace

TEST_P(SkippingSearch, VisitsTheTreesAndFindsTheResultsOfTheFullSearch) {
    ThreadCount four(4);
    const SearchCase c = GetParam();
    const SearchData s = search_data(c.taxa);
    for (int ntrees : {1, 3, -1}) {
        const SearchResult full = search(s, c.weights, ntrees, 1, false);
        ASSERT_EQ(full.skipped, 0);
        for (int nslots : {1, 4}) {
            SCOPED_TRACE(::testing::Message() << "ntrees " << ntrees << " slots " << nslots);
            const SearchResult skip = search(s, c.weights, ntrees, nslots, true);
            EXPECT_EQ(skip.count, full.count);
            EXPECT_EQ(skip.evaluated, full.evaluated);
            EXPECT_EQ(skip.stats, full.stats);
            ASSERT_EQ(skip.trees.size(), full.trees.size());
            for (std::size_t k = 0; k < full.trees.size(); ++k) {
                EXPECT_EQ(skip.trees[k].child0, full.trees[k].child0);
                EXPECT_EQ(skip.trees[k].child1, full.trees[k].child1);
                EXPECT_EQ(skip.trees[k].bl0, full.trees[k].bl0);
                EXPECT_EQ(skip.trees[k].bl1, full.trees[k].bl1);
            }
            // Every evaluated tree is listed with -1: nothing may be skipped.
            if (ntrees == -1) {
                EXPECT_EQ(skip.skipped, 0);
            } else if (nslots == 1) {
                EXPECT_GT(skip.skipped, full.evaluated / 2) << "hardly a fit was skipped: the case shows little";
            }
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<SearchCase>& info) {
    static const char* const kNames[] = {"wls_once", "wls_per_tree", "gls_factor", "gls_eigen", "gls_per_tree"};
    return kNames[static_cast<int>(info.param.weights)];
}

INSTANTIATE_TEST_SUITE_P(Fits, SkippingSearch,
                         ::testing::Values(SearchCase{Weights::wls_once, 12}, SearchCase{Weights::wls_per_tree, 8},
                                           SearchCase{Weights::gls_factor, 12}, SearchCase{Weights::gls_eigen, 12},
                                           SearchCase{Weights::gls_per_tree, 7}),
                         case_name);
