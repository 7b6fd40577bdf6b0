#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cov_test_util.h"
#include "covariance.h"
#include "models.h"
#include "seqio.h"
#include "stats.h"
#include "treecode.h"

using namespace skolvar;

namespace {

using RData = testutil::CovData;

RData rdata(const SubstModel& model, int n, int L, std::vector<double> dmat, unsigned seed, int gap_in) {
    const int a = model.nchar;
    std::mt19937 rng(seed);
    RData d;
    d.n = n;
    d.L = L;
    d.model = model;
    d.codes.resize(static_cast<std::size_t>(n) * L);
    for (auto& c : d.codes) c = (gap_in > 0 && rng() % gap_in == 0) ? a + 1 : static_cast<int>(rng() % a);
    d.dmat = std::move(dmat);
    testutil::fill_pair_tables(d);
    for (int t = 0; t < n; ++t) {
        TaxonName nm{};
        std::fill_n(nm.begin(), 10, ' ');
        nm[0] = 'T';
        nm[1] = static_cast<char>('0' + t % 10);
        d.names.push_back(nm);
    }
    return d;
}

void close(const std::vector<double>& a, const std::vector<double>& b, double rel, const std::string& what) {
    double scale = 0.0;
    for (double x : b) scale = std::max(scale, std::abs(x));
    for (std::size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], b[e], rel * scale) << what << " " << e;
}

SubstModel f84(int K, double alpha) {
    SubstModel m;
    m.smodel = 2;
    m.freq = {0.35, 0.15, 0.2, 0.3};
    m.mpar1 = {muF84f(2.0, m.freq.data())};
    m.mpar2 = {2.0};
    m.alpha = alpha;
    for (int k = 0; k < K; ++k) {
        m.rates.push_back(K == 1 ? 1.0 : 0.3 + 0.9 * k);
        m.rate_probs.push_back(1.0 / K);
    }
    return m;
}

SubstModel hky(int K, double alpha) {
    SubstModel m = f84(K, alpha);
    m.smodel = 8;
    m.mpar1 = {muHKYf(4.0, m.freq.data())};
    m.mpar2 = {4.0};
    return m;
}

}  // namespace

TEST(CovarianceRoutes, Stress) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> u(0.0, 0.5);
    for (const SubstModel& m : {f84(1, -1), f84(3, -1), hky(2, 0.5), f84(2, 0.8), hky(4, -1)})
        for (int n : {3, 4, 5, 6})
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<double> D(static_cast<std::size_t>(n) * n, 0.0);
                for (int i = 0; i < n; ++i)
                    for (int j = i + 1; j < n; ++j) {
                        double v = kind == 0 ? u(rng) : kind == 1 ? 0.3 : (i + j) % 3 == 0 ? 0.2 : 0.4;
                        D[i * n + j] = D[j * n + i] = v;
                    }
                const RData d = rdata(m, n, 90, D, rng(), 6);
                const std::size_t N = static_cast<std::size_t>(d.npairs()) * d.npairs();
                std::vector<double> f(N), r(N);
                std::string tag = std::to_string(m.smodel);
                tag += " K" + std::to_string(m.nrate());
                tag += " n" + std::to_string(n);
                tag += " kind" + std::to_string(kind);
                dnacov_pr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, f, d.names);
                reference::dnacov_pr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, r,
                                     d.names);
                close(f, r, 1e-12, tag + " pr");
                dnacov_prtree(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, f, d.names);
                reference::dnacov_prtree(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, r, d.names);
                close(f, r, 1e-12, tag + " prtree");
                dnacov_fr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat, d.dpmat, f,
                          d.names);
                reference::dnacov_fr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat,
                                     d.dpmat, r, d.names);
                close(f, r, 1e-12, tag + " fr");
            }
}

namespace {

// A built-in table with its own frequencies or re-derived for others (+F).
SubstModel aa_table(int smodel, std::span<const double> W, std::span<const double> eig, bool plus_f,
                    std::vector<double> rates, std::vector<double> rate_probs, double alpha) {
    SubstModel m;
    m.smodel = smodel;
    m.nchar = 20;
    m.freq.assign(20, 0.0);
    makeprotfreqs(m.freq, W, eig);
    m.mpar1.assign(W.begin(), W.end());
    m.mpar2.assign(eig.begin(), eig.end());
    if (plus_f) {
        const std::vector<double> own = m.freq;
        for (int i = 0; i < 20; ++i) m.freq[static_cast<std::size_t>(i)] = (3.0 + (i * 7) % 11) / 128.0;
        chQ_freq(20, m.mpar1, m.mpar2, m.freq, own);
    }
    m.rates = std::move(rates);
    m.rate_probs = std::move(rate_probs);
    m.alpha = alpha;
    return m;
}

}  // namespace

// The covariance routes of 20-state spectral models agree with their
// reference routes: tables with their own and other frequencies, discrete
// and continuous gamma, rate-file classes; triplets and quartets of four taxa.
TEST(CovarianceRoutes, AminoAcidModels) {
    std::vector<double> gp(4), gr(4);
    DiscreteGamma(gp, gr, 0.5, 0.5, 4, 0);
    const SubstModel models[] = {
        aa_table(6, wagprobmat(), wageigmat(), true, gr, gp, -1.0),
        aa_table(9, lgprobmat(), lgeigmat(), false, {1.0}, {1.0}, 0.6),
        aa_table(5, jttprobmat(), jtteigmat(), true, {0.0, 0.6, 2.2}, {0.2, 0.5, 0.3}, -1.0),
        aa_table(4, pamprobmat(), pameigmat(), false, {1.0}, {1.0}, -1.0),
    };
    std::mt19937 rng(5);
    for (const SubstModel& m : models) {
        const int n = 4;
        // Not tree-like, so the three quartet topologies and star trees with a
        // negative leaf both occur across the models.
        const std::vector<double> D = {0, .05, .4, .3, .05, 0, .35, .6, .4, .35, 0, .02, .3, .6, .02, 0};
        const RData d = rdata(m, n, 80, D, rng(), 7);
        const std::size_t N = static_cast<std::size_t>(d.npairs()) * d.npairs();
        std::vector<double> f(N), r(N);
        const std::string tag = std::to_string(m.smodel) + " K" + std::to_string(m.nrate());
        dnacov_pr(20, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, f, d.names);
        reference::dnacov_pr(20, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, r, d.names);
        close(f, r, 1e-12, tag + " pr");
        dnacov_prtree(20, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, f, d.names);
        reference::dnacov_prtree(20, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, D, r, d.names);
        close(f, r, 1e-12, tag + " prtree");
    }
}

namespace {

SubstModel jc_one() {
    SubstModel m;
    m.freq.assign(4, 0.25);
    m.rates = {1.0};
    m.rate_probs = {1.0};
    return m;
}

// JC on the star tree with leaf edges b: with u_x = exp(-4 b_x / 3) the
// distance of pair (x, y) is b_x + b_y, a site shows x == y with probability
// 1/4 + 3/4 u_x u_y, and the score of a pair is a multiple of the indicator
// of a difference. So the per-site covariance of d(s, x) and d(s, y) is
// Cov(same_sx, same_sy) / (u_s^2 u_x u_y), where the three leaves agree with
// probability e0 e1 e2 + (1-e0)(1-e1)(1-e2)/9, e = 1/4 + 3/4 u.
double jc_star_cov(const std::array<double, 3>& b, int s, int x, int y) {
    std::array<double, 3> u{}, e{};
    for (int t = 0; t < 3; ++t) {
        u[t] = std::exp(-4.0 * b[t] / 3.0);
        e[t] = 0.25 + 0.75 * u[t];
    }
    const double all = e[0] * e[1] * e[2] + (1 - e[0]) * (1 - e[1]) * (1 - e[2]) / 9.0;
    const double sx = 0.25 + 0.75 * u[s] * u[x], sy = 0.25 + 0.75 * u[s] * u[y];
    return (all - sx * sy) / (u[s] * u[s] * u[x] * u[y]);
}

}  // namespace

// Three taxa without gaps: both pattern methods on an exact star tree give
// the closed-form JC covariances of all three shared-taxon arrangements.
TEST(CovarianceRoutes, JukesCantorStarClosedForm) {
    const int n = 3, L = 50;
    const std::array<double, 3> b = {0.1, 0.25, 0.4};
    std::vector<double> D(9, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (i != j) D[i * 3 + j] = b[i] + b[j];
    const SubstModel m = jc_one();
    const RData d = rdata(m, n, L, D, 5, 0);
    // Pairs (0,1), (0,2), (1,2); shared taxa 0 (k == i), 1 (k == j), 2 (l == j).
    const double want01_02 = jc_star_cov(b, 0, 1, 2) / L;
    const double want01_12 = jc_star_cov(b, 1, 0, 2) / L;
    const double want02_12 = jc_star_cov(b, 2, 0, 1) / L;
    auto pvar = [&](int x, int y) {
        const double q = 0.75 * (1 - std::exp(-4 * (b[x] + b[y]) / 3));
        return q * (1 - q) / (L * std::pow(1 - 4 * q / 3, 2));
    };
    std::vector<double> cov(9);
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_NEAR(cov[0 * 3 + 1], want01_02, 1e-12 * want01_02);
        EXPECT_NEAR(cov[0 * 3 + 2], want01_12, 1e-12 * want01_12);
        EXPECT_NEAR(cov[1 * 3 + 2], want02_12, 1e-12 * want02_12);
        EXPECT_NEAR(cov[0], pvar(0, 1), 1e-12 * pvar(0, 1));
        EXPECT_NEAR(cov[4], pvar(0, 2), 1e-12 * pvar(0, 2));
        EXPECT_NEAR(cov[8], pvar(1, 2), 1e-12 * pvar(1, 2));
    };
    dnacov_prtree(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, cov, d.names);
    check("one tree");
    reference::dnacov_prtree(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, cov, d.names);
    check("one tree, reference");
    dnacov_pr(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, cov, d.names);
    check("least squares");
    reference::dnacov_pr(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, cov, d.names);
    check("least squares, reference");
}

namespace {

// JC on the quartet ((0,1),(2,3)) with leaf edges b and inner edge x: given
// the states of the two inner nodes the leaves are independent, so the
// per-site covariance of d(0, 2 + r) and d(1, 3 - r) comes from the chance
// that a leaf pair across the inner edge agrees when the inner nodes agree
// or differ.
double jc_quartet_cross_cov(const std::array<double, 4>& b, double x, int r) {
    auto e = [](double t) { return 0.25 + 0.75 * std::exp(-4.0 * t / 3.0); };
    const int p0 = 0, p1 = 2 + r, q0 = 1, q1 = 3 - r;
    auto agree = [&](int s, int t, bool inner_same) {
        const double es = e(b[s]), et = e(b[t]);
        return inner_same ? es * et + (1 - es) * (1 - et) / 3.0
                          : (es * (1 - et) + (1 - es) * et) / 3.0 + 2.0 * (1 - es) * (1 - et) / 9.0;
    };
    const double ex = e(x);
    const double both = ex * agree(p0, p1, true) * agree(q0, q1, true) +
                        (1 - ex) * agree(p0, p1, false) * agree(q0, q1, false);
    const double up = std::exp(-4.0 * (b[p0] + b[p1] + x) / 3.0), uq = std::exp(-4.0 * (b[q0] + b[q1] + x) / 3.0);
    const double sp = 0.25 + 0.75 * up, sq = 0.25 + 0.75 * uq;
    return (both - sp * sq) / (up * uq);
}

}  // namespace

// Four taxa on a tree without gaps: every covariance of both pattern methods
// against JC closed forms (pairs in different cherries share no path and are
// uncorrelated; triplets are stars of the three-point lengths).
TEST(CovarianceRoutes, JukesCantorQuartetClosedForm) {
    const int n = 4, L = 40;
    const std::array<double, 4> b = {0.1, 0.2, 0.15, 0.3};
    const double x = 0.2;
    std::vector<double> D(16, 0.0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (i != j) D[i * 4 + j] = b[i] + b[j] + ((i < 2) != (j < 2) ? x : 0.0);
    const SubstModel m = jc_one();
    const RData d = rdata(m, n, L, D, 9, 0);
    const int pr[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    std::vector<double> want(36, 0.0);
    for (int p = 0; p < 6; ++p)
        for (int q = 0; q < 6; ++q) {
            std::array<int, 4> t = {pr[p][0], pr[p][1], pr[q][0], pr[q][1]};
            double c = 0.0;
            if (p == q) {
                const double u = std::exp(-4.0 * D[t[0] * 4 + t[1]] / 3.0), s = 0.25 + 0.75 * u;
                c = s * (1 - s) / (u * u);
            } else if (t[0] == t[2] || t[0] == t[3] || t[1] == t[2] || t[1] == t[3]) {
                const int s = (t[0] == t[2] || t[0] == t[3]) ? t[0] : t[1];
                const int xo = t[0] == s ? t[1] : t[0], yo = t[2] == s ? t[3] : t[2];
                auto dd = [&](int i, int j) { return D[i * 4 + j]; };
                // Star lengths of the three taxa, indexed as (s, xo, yo).
                const std::array<double, 3> st = {(dd(s, xo) + dd(s, yo) - dd(xo, yo)) / 2,
                                                  (dd(s, xo) + dd(xo, yo) - dd(s, yo)) / 2,
                                                  (dd(s, yo) + dd(xo, yo) - dd(s, xo)) / 2};
                c = jc_star_cov(st, 0, 1, 2);
            } else if (std::min(p, q) == 0) {
                c = 0.0;  // (0,1) with (2,3): different cherries
            } else {
                c = jc_quartet_cross_cov(b, x, std::min(p, q) == 1 ? 0 : 1);
            }
            want[p * 6 + q] = c / L;
        }
    std::vector<double> cov(36);
    auto check = [&](const char* what) {
        SCOPED_TRACE(what);
        for (int e = 0; e < 36; ++e) EXPECT_NEAR(cov[e], want[e], 1e-11 * want[0]) << e;
    };
    dnacov_prtree(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, cov, d.names);
    check("one tree");
    reference::dnacov_prtree(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, cov, d.names);
    check("one tree, reference");
    dnacov_pr(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, cov, d.names);
    check("least squares");
    reference::dnacov_pr(4, L, n, d.codes, d.pair_counts, d.pair_sites, m, D, d.pmat, d.dpmat, cov, d.names);
    check("least squares, reference");
}
