// The two ways of weighting a GLS fit by the covariance of the distances:
// the eigen transform (scaly_eig, scalX_eig) and, with every component kept,
// whitening by the Cholesky factor (chol_cov, whiten_y, whiten_X, and the
// factor variant of GlsFit). Both minimise the same quadratic form, so the
// statistics and the fitted lengths must agree to rounding, on covariances of
// real alignments made by every method.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "aligned_data.h"
#include "covariance.h"
#include "glsfit.h"
#include "lapack.h"
#include "lsq.h"
#include "lsq_normal.h"
#include "mldist.h"
#include "nj.h"
#include "sitecov.h"
#include "split_test_util.h"
#include "whiten.h"

using namespace skolvar;

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

using Data = skolvar::testing::AlignedData;

// An alignment's first `taxa` taxa with their ML distances and per-pair tables.
Data load(const char* file, const DistSettings& s, int taxa) {
    const std::string path = std::string(SKOLVAR_TEST_DATA) + "/" + file;
    FilePtr f(std::fopen(path.c_str(), "r"));
    EXPECT_TRUE(f);
    Data d = skolvar::testing::read_alignment(f.get(), s);
    d.n = taxa;
    d.names.resize(sz(taxa));
    d.codes.resize(sz(taxa) * sz(d.L));  // taxon-major: the first taxa come first
    mladistf(d.model, d.L, d.n, d.codes, 1, d.pairs);
    return d;
}

DistSettings dna_settings() {
    DistSettings s;
    s.model = 4;  // HKY85
    s.kappa = 4.0;
    s.alpha = 0.5;
    s.ncatG = 4;
    s.nrate = 4;
    return s;
}

DistSettings protein_settings() {
    DistSettings s;
    s.model = 3;
    s.nchar = 20;
    s.aaRatefile = "wag.dat";
    s.alpha = 0.5;
    s.ncatG = 4;
    s.nrate = 4;
    return s;
}

// The covariance of method probwt (2: at the path lengths of tc's own
// least-squares fit to the distances).
std::vector<double> covariance(Data& d, int probwt, std::vector<utreec_join> tc) {
    const int n = d.n, P = d.npairs();
    std::vector<double> C(sz(P) * sz(P));
    const int nchar = d.model.nchar;
    switch (probwt) {
        case 0:
        case 1:
            covmldistf(nchar, d.L, n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.pairs.pair_pmat,
                       d.pairs.pair_dpmat, d.pairs.pair_d2pmat, d.pairs.dmat, probwt + 6, nullptr, d.names, C, {}, {});
            break;
        case 2: {
            std::vector<double> T(sz(n) * sz(n));
            tree2dmat(n, d.pairs.dmat, tc, T, 1e-12);
            dnacov_prtree(nchar, d.L, n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, T, C, d.names);
            break;
        }
        case 5:
            dnacov(nchar, d.L, n, d.codes, d.model.nrate(), d.model.rate_probs, d.pairs.pair_pmat, d.pairs.pair_dpmat,
                   d.pairs.pair_d2pmat, C, 0);
            break;
    }
    return C;
}

struct Fit {
    std::vector<double> x;
    double rss = 0.0;
};

void expect_same_fit(const Fit& ref, const Fit& got, double tol) {
    double scale = 1e-3;
    for (double e : ref.x) scale = std::max(scale, std::abs(e));
    ASSERT_EQ(ref.x.size(), got.x.size());
    for (std::size_t c = 0; c < ref.x.size(); ++c) EXPECT_NEAR(ref.x[c], got.x[c], tol * scale) << "column " << c;
    EXPECT_NEAR(ref.rss, got.rss, tol * std::max(1.0, ref.rss));
}

std::vector<utreec_join> random_tree(int n, std::mt19937& gen) {
    auto tc = testutil::random_joins(n, gen, [] { return 0.1; });
    tc.back().bl1 = 0.0;
    return tc;
}

struct RouteCase {
    const char* file;
    bool protein;
    int taxa;  // 8 gives order 28 (plain loops), 12 order 66 (LAPACK)
    int probwt;
    // Whether the covariances are positive definite: on these data all but
    // those of per-site scores (probwt 5) for 12 taxa are.
    bool factored = true;
};

class GlsRoutes : public ::testing::TestWithParam<RouteCase> {};

}  // namespace

TEST_P(GlsRoutes, FactorAndDecompositionGiveTheSameFits) {
    const RouteCase rc = GetParam();
    Data d = load(rc.file, rc.protein ? protein_settings() : dna_settings(), rc.taxa);
    const int n = d.n, P = d.npairs(), B = 2 * n - 3;
    std::vector<double> y(sz(P));
    gety(n, d.pairs.dmat, y);

    // The neighbour-joining tree and random ones.
    std::vector<std::vector<utreec_join>> trees;
    std::vector<double> copy(d.pairs.dmat);
    trees.emplace_back(sz(n - 1));
    nju(n, copy, trees.back());
    std::mt19937 gen(31 + static_cast<unsigned>(rc.probwt));
    for (int t = 0; t < 3; ++t) trees.push_back(random_tree(n, gen));

    std::vector<double> C = covariance(d, rc.probwt, trees[0]);
    int factored = 0;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        SCOPED_TRACE(::testing::Message() << "tree " << t);
        if (rc.probwt == 2 && t > 0) C = covariance(d, 2, trees[t]);
        std::vector<int> X(sz(P) * sz(B));
        create_Xmat(n, trees[t], X);

        // The decomposition route with every component.
        std::vector<double> E(C), lambda(sz(P)), yw(y), ys(sz(P)), Xs(sz(P) * sz(B));
        eigen_sym_fast(E, P, lambda);
        std::vector<double> L(C);
        CholWork cw(P);
        const bool chol_ok = chol_cov(L, P, cw);
        if (!chol_ok) {
            EXPECT_EQ(L, C) << "a rejected factor leaves the covariance as it was";
        }
        if (!(lambda[sz(P - 1)] > 0)) {
            EXPECT_FALSE(chol_ok) << "an indefinite covariance has no factor";
        }
        // Without a usable eigen system there is no GLS fit to compare.
        if (!chol_ok || !(lambda[sz(P - 1)] > numerically_zero_share(P) * lambda[0])) continue;
        ++factored;
        scaly_eig(P, P, lambda, E, yw, ys);
        scalX_eig(P, P, B, X, lambda, E, Xs);
        Fit eig_nonneg{std::vector<double>(sz(B)), 0.0}, eig_free{std::vector<double>(sz(B)), 0.0};
        {
            std::vector<double> yc(ys), Xc(Xs);
            eig_nonneg.rss = gls_eig_opt(P, B, yc, Xc, eig_nonneg.x);
            std::vector<double> Q(sz(P) * sz(P)), R(sz(B) * sz(B));
            simp_qr(P, B, Xs, Q, R);
            eig_free.rss = lsqr(P, B, 1, Q, R, ys, eig_free.x);
        }

        // The factor route.
        std::vector<double> yl(sz(P)), Xl(sz(P) * sz(B));
        whiten_y(P, L, y, yl);
        whiten_X(P, B, L, X, Xl);
        Fit chol_nonneg{std::vector<double>(sz(B)), 0.0}, chol_free{std::vector<double>(sz(B)), 0.0};
        {
            std::vector<double> yc(yl), Xc(Xl);
            chol_nonneg.rss = gls_eig_opt(P, B, yc, Xc, chol_nonneg.x);
            NormalFitWork work(P, B);
            chol_free.rss = ls_normal(P, B, yl, Xl, chol_free.x, work);
        }
        expect_same_fit(eig_nonneg, chol_nonneg, 1e-9);
        expect_same_fit(eig_free, chol_free, 1e-9);

        // The cached fits of a search, on each weighting.
        std::vector<double> W(L);
        invert_factor(P, W);
        GlsFit by_eig(n, P, lambda, E, ys), by_chol = GlsFit::cholesky(n, W, yl);
        for (int nneg : {1, 0}) {
            const Fit& ref = nneg == 1 ? eig_nonneg : eig_free;
            Fit a{std::vector<double>(sz(B)), 0.0}, b{std::vector<double>(sz(B)), 0.0};
            a.rss = by_eig.fit(X, nneg, a.x);
            b.rss = by_chol.fit(X, nneg, b.x);
            expect_same_fit(ref, a, 1e-9);
            expect_same_fit(ref, b, 1e-9);
        }
    }
    // Methods 0, 1 and 2 give positive definite covariances on these data.
    EXPECT_EQ(factored, rc.factored ? static_cast<int>(trees.size()) : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Alignments, GlsRoutes,
    ::testing::Values(RouteCase{"gls_dna12.phy", false, 8, 0}, RouteCase{"gls_dna12.phy", false, 8, 1},
                    RouteCase{"gls_dna12.phy", false, 8, 2}, RouteCase{"gls_dna12.phy", false, 8, 5},
                    RouteCase{"gls_dna12.phy", false, 12, 0}, RouteCase{"gls_dna12.phy", false, 12, 1},
                    RouteCase{"gls_dna12.phy", false, 12, 2}, RouteCase{"gls_dna12.phy", false, 12, 5, false},
                    RouteCase{"gls_aa12.phy", true, 8, 0}, RouteCase{"gls_aa12.phy", true, 8, 1},
                    RouteCase{"gls_aa12.phy", true, 8, 2}, RouteCase{"gls_aa12.phy", true, 8, 5},
                    RouteCase{"gls_aa12.phy", true, 12, 0}, RouteCase{"gls_aa12.phy", true, 12, 1},
                    RouteCase{"gls_aa12.phy", true, 12, 2}, RouteCase{"gls_aa12.phy", true, 12, 5, false}),
    [](const ::testing::TestParamInfo<RouteCase>& tp) {
        return std::string(tp.param.protein ? "protein" : "dna") + std::to_string(tp.param.taxa) + "_probwt" +
               std::to_string(tp.param.probwt);
    });
