#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "covariance.h"
#include "mldist.h"
#include "rng.h"
#include "sim.h"
#include "thread_count.h"

using namespace skolvar;

namespace {

// Full orthogonal m x m factor (column-major) whose first k columns span the
// columns of A (m x k, column-major, full rank): modified Gram-Schmidt, twice
// over each column, on A followed by random vectors that complete the basis.
std::vector<double> full_q(RandomStream& rs, int m, int k, const std::vector<double>& A) {
    const std::size_t mm = static_cast<std::size_t>(m);
    std::vector<double> Q(mm * mm);
    std::vector<double> v(mm);
    int have = 0;
    int next_a = 0;
    while (have < m) {
        if (next_a < k) {
            std::copy_n(A.begin() + static_cast<std::ptrdiff_t>(next_a * mm), mm, v.begin());
            ++next_a;
        } else {
            for (double& x : v) x = urand(rs) - 0.5;
        }
        const double before = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
        for (int pass = 0; pass < 2; ++pass)
            for (int c = 0; c < have; ++c) {
                const double* q = Q.data() + c * mm;
                double d = 0;
                for (std::size_t r = 0; r < mm; ++r) d += q[r] * v[r];
                for (std::size_t r = 0; r < mm; ++r) v[r] -= d * q[r];
            }
        const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
        if (norm < 1e-8 * before) continue;  // dependent random vector: draw another
        for (std::size_t r = 0; r < mm; ++r) Q[have * mm + r] = v[r] / norm;
        ++have;
    }
    return Q;
}

std::vector<double> uniform_matrix(RandomStream& rs, std::size_t size) {
    std::vector<double> A(size);
    for (double& x : A) x = urand(rs) - 0.5;
    return A;
}

}  // namespace

TEST(Getyb, DiagonalCovarianceGivesTheNormalDrawsAndContinuesTheStream) {
    // With dcov = diag(dvar) the square root is diag(sqrt dvar), so the scaled
    // draws are the standard normals themselves, sample after sample; an odd
    // npairs makes every sample spend one extra uniform.
    const int npairs = 5, nsim1 = 7, nsim2 = 4;
    const std::vector<double> dvar = {0.25, 4.0, 1.0, 9.0, 0.01};
    std::vector<double> dcov(npairs * npairs, 0.0);
    for (int p = 0; p < npairs; ++p) dcov[p * npairs + p] = dvar[p];

    RandomStream rs, probe;
    std::vector<double> y1(nsim1 * npairs), y2(nsim2 * npairs), z(npairs);
    getyb(rs, npairs, nsim1, dvar, dcov, y1);
    getyb(rs, npairs, nsim2, dvar, dcov, y2);
    for (int i = 0; i < nsim1 + nsim2; ++i) {
        rnorm(probe, npairs, z);
        const double* row = i < nsim1 ? &y1[i * npairs] : &y2[(i - nsim1) * npairs];
        for (int p = 0; p < npairs; ++p) EXPECT_NEAR(row[p], z[p], 1e-12) << i << " " << p;
    }
}

TEST(Getyb, DividesTheMultivariateDrawsBySd) {
    const int npairs = 3, nsim = 50;
    const std::vector<double> dcov = {2.0, 0.5, 0.1, 0.5, 1.0, 0.3, 0.1, 0.3, 4.0};
    const std::vector<double> dvar = {2.0, 1.0, 4.0};
    const std::vector<double> mean(npairs, 0.0);
    RandomStream a, b, c;
    std::vector<double> y(nsim * npairs), raw(nsim * npairs), again(nsim * npairs);
    getyb(a, npairs, nsim, dvar, dcov, y);
    rmvnorm(b, nsim, npairs, mean, dcov, raw);
    getyb(c, npairs, nsim, dvar, dcov, again);
    for (int k = 0; k < nsim * npairs; ++k) {
        EXPECT_DOUBLE_EQ(y[k] * std::sqrt(dvar[k % npairs]), raw[k]) << k;
        EXPECT_EQ(y[k], again[k]) << k;  // fresh streams draw alike
    }
}

TEST(Wlssimp, BlockedProductAgreesWithTheElementLoop) {
    // nsim crosses several product blocks and ends inside one.
    struct Case {
        int npairs, nbranch, nsim;
    };
    for (const Case& cs : {Case{10, 7, 1}, Case{45, 17, 300}, Case{105, 27, 1037}}) {
        RandomStream rs;
        const int ncol = cs.npairs - cs.nbranch;
        const std::vector<double> Q = full_q(rs, cs.npairs, 0, {});
        const std::span<const double> Qres(Q.data() + cs.nbranch * cs.npairs,
                                           static_cast<std::size_t>(ncol) * cs.npairs);
        const std::vector<double> ysim = uniform_matrix(rs, static_cast<std::size_t>(cs.nsim) * cs.npairs);
        std::vector<double> fast(cs.nsim), ref(cs.nsim);
        detail::sim_rss(cs.nsim, cs.npairs, cs.nbranch, ysim, Qres, fast);
        detail::sim_rss_ref(cs.nsim, cs.npairs, cs.nbranch, ysim, Qres, ref);
        // The count reads only the nbranch columns of the column space.
        const std::span<const double> Qthin(Q.data(), static_cast<std::size_t>(cs.nbranch) * cs.npairs);
        std::vector<double> full(cs.nsim);
        detail::sim_rss_full(cs.nsim, cs.npairs, cs.nbranch, ysim, Qthin, full);
        for (int i = 0; i < cs.nsim; ++i) {
            EXPECT_NEAR(fast[i], ref[i], 1e-12 * (1 + ref[i])) << cs.npairs << " " << i;
            EXPECT_NEAR(full[i], ref[i], 1e-12 * (1 + ref[i])) << cs.npairs << " " << i;
        }

        // Statistics midway between neighbouring sums, well away from any
        // draw: exactly nsim - k sums lie above the k-th midpoint.
        std::vector<double> sorted = ref;
        std::sort(sorted.begin(), sorted.end());
        for (int k : {0, 1, cs.nsim / 3, cs.nsim / 2, cs.nsim - 1, cs.nsim}) {
            double t;
            if (k == 0)
                t = sorted.front() - 1;
            else if (k == cs.nsim)
                t = sorted.back() + 1;
            else
                t = 0.5 * (sorted[k - 1] + sorted[k]);
            if (k > 0 && k < cs.nsim && sorted[k] - sorted[k - 1] < 1e-9) continue;
            const double want = static_cast<double>(cs.nsim - k) / cs.nsim;
            EXPECT_EQ(wlssimp(cs.nsim, cs.npairs, cs.nbranch, t, ysim, Qres), want) << cs.npairs << " " << k;
            EXPECT_EQ(wlssimp_ref(cs.nsim, cs.npairs, cs.nbranch, t, ysim, Qres), want) << cs.npairs << " " << k;
            EXPECT_EQ(wlssimp_full(cs.nsim, cs.npairs, cs.nbranch, t, ysim, Qthin), want) << cs.npairs << " " << k;
        }
    }
}

// The draws made block by block on any number of threads are those of the
// serial stream; the count made as they are drawn is the count of the kept
// draws, and the stream ends at the same place either way.
TEST(Getyb, BlocksOnAnyNumberOfThreadsAndTheCountAsTheyAreDrawn) {
    const int npairs = 21, nbranch = 11, nsim = 2 * kDrawBlock + 41;
    RandomStream gen;
    std::vector<double> B(npairs * npairs), dcov(npairs * npairs, 0.0), dvar(npairs), sd(npairs);
    for (double& b : B) b = urand(gen) - 0.5;
    for (int i = 0; i < npairs; ++i)
        for (int j = 0; j < npairs; ++j)
            for (int k = 0; k < npairs; ++k) dcov[i * npairs + j] += B[i * npairs + k] * B[j * npairs + k];
    for (int p = 0; p < npairs; ++p) {
        dvar[p] = dcov[p * npairs + p] * (0.5 + urand(gen));
        sd[p] = std::sqrt(dvar[p]);
    }
    const std::vector<double> X = uniform_matrix(gen, static_cast<std::size_t>(npairs) * nbranch);
    const std::vector<double> Q = full_q(gen, npairs, nbranch, X);
    const std::span<const double> Qthin(Q.data(), static_cast<std::size_t>(npairs) * nbranch);
    std::vector<double> root(npairs * npairs);
    sqrtmat(npairs, dcov, root);

    std::vector<double> first;
    for (int nthreads : {1, 4}) {
        ThreadCount threads(nthreads);
        SimWork work(npairs, nbranch, 3);
        RandomStream a, b, c;
        std::vector<double> ysim(nsim * npairs), yref(nsim * npairs);
        getyb(a, npairs, nsim, dvar, dcov, ysim);
        getyb_root(b, npairs, nsim, sd, root, yref, work);
        EXPECT_EQ(ysim, yref) << nthreads;
        if (first.empty()) first = ysim;
        EXPECT_EQ(ysim, first) << nthreads;
        // The sums of the kept draws, sorted: statistics at, between and
        // beyond them.
        std::vector<double> rss(nsim);
        detail::sim_rss_full(nsim, npairs, nbranch, ysim, Qthin, rss);
        std::sort(rss.begin(), rss.end());
        RandomStream probe_a = a.ahead(0);
        for (double t : {-1.0, rss[0], rss[nsim / 3], 0.5 * (rss[nsim / 2] + rss[nsim / 2 + 1]), rss[nsim - 1]}) {
            RandomStream cc = c.ahead(0);
            const double kept = wlssimp_full(nsim, npairs, nbranch, t, ysim, Qthin, work);
            EXPECT_EQ(wlssimp_drawn(cc, nsim, npairs, nbranch, t, sd, root, Qthin, work), kept) << t;
            const auto above = std::count_if(rss.begin(), rss.end(), [t](double v) { return v > t; });
            EXPECT_EQ(kept, static_cast<double>(above) / nsim) << t;
            EXPECT_EQ(cc.next(), probe_a.ahead(0).next());
        }
    }
}

TEST(Wlssimp, PValueIsAMultipleOfOneOverNsim) {
    const int npairs = 15, nbranch = 9, nsim = 333;
    RandomStream rs;
    const std::vector<double> Q = full_q(rs, npairs, 0, {});
    const std::span<const double> Qres(Q.data() + nbranch * npairs, (npairs - nbranch) * npairs);
    const std::vector<double> ysim = uniform_matrix(rs, nsim * npairs);
    for (double t : {-1.0, 0.0, 0.1, 0.3, 0.5, 1.0, 100.0}) {
        const double p = wlssimp(nsim, npairs, nbranch, t, ysim, Qres);
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0);
        EXPECT_DOUBLE_EQ(p * nsim, std::round(p * nsim)) << t;
    }
}

TEST(Wlssimp, CountsOnlySumsStrictlyAboveTheStatistic) {
    // One residual column (0.5, 0.5, 0.5, 0.5) of four pairs; draw i is the
    // constant vector (i+1) / 2, so its projection is i+1 and its sum of
    // squares (i+1)^2, all exact in floating point.
    const int npairs = 4, nbranch = 3, nsim = 4;
    const std::vector<double> Qres = {0.5, 0.5, 0.5, 0.5};
    std::vector<double> ysim(nsim * npairs);
    for (int i = 0; i < nsim; ++i)
        for (int p = 0; p < npairs; ++p) ysim[i * npairs + p] = 0.5 * (i + 1);
    struct Case {
        double t;
        double p;
    };
    for (const Case& cs : {Case{1.0, 0.75}, Case{4.0, 0.5}, Case{9.0, 0.25}, Case{16.0, 0.0},
                           Case{std::nextafter(16.0, 0.0), 0.25}, Case{0.0, 1.0}}) {
        EXPECT_EQ(wlssimp(nsim, npairs, nbranch, cs.t, ysim, Qres), cs.p) << cs.t;
        EXPECT_EQ(wlssimp_ref(nsim, npairs, nbranch, cs.t, ysim, Qres), cs.p) << cs.t;
    }
}

TEST(Wlssimp, SumsThatAreNotNumbersNeverCount) {
    const int npairs = 4, nbranch = 2, nsim = 4;
    const std::vector<double> Qres = {1, 0, 0, 0, 0, 1, 0, 0};
    // The same residual columns after the two that span the design matrix.
    const std::vector<double> Qfull = {0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Draw 1 holds a NaN, draw 2 an infinity that meets a zero of the other
    // column (0 * inf is NaN); draw 3 is finite but its square overflows to
    // an infinite sum, which is a number and counts.
    const std::vector<double> ysim = {1, 1, 1, 1, nan, 0, 0, 0, 0, inf, 0, 0, 1e200, 0, 0, 0};
    for (double t : {-1.0, 1e300}) {
        // Draws 0 and 3 compare normally; the NaN sums never count.
        const double want = t < 0 ? 0.5 : 0.25;
        EXPECT_EQ(wlssimp(nsim, npairs, nbranch, t, ysim, Qres), want) << t;
        EXPECT_EQ(wlssimp_ref(nsim, npairs, nbranch, t, ysim, Qres), want) << t;
        EXPECT_EQ(wlssimp_full(nsim, npairs, nbranch, t, ysim, Qfull), want) << t;
        EXPECT_EQ(wlssimp_full(nsim, npairs, nbranch, t, ysim, std::span(Qfull).first(npairs * nbranch)), want) << t;
    }
    EXPECT_EQ(wlssimp(nsim, npairs, nbranch, nan, ysim, Qres), 0.0);
}

TEST(Wlssimp, ThreeTaxaHaveNoResidualColumn) {
    const int npairs = 3, nbranch = 3, nsim = 10;
    RandomStream rs;
    const std::vector<double> ysim = uniform_matrix(rs, nsim * npairs);
    for (double t : {0.0, 1e-300, 1.0, 1e300}) {
        EXPECT_EQ(wlssimp(nsim, npairs, nbranch, t, ysim, {}), 0.0) << t;
        EXPECT_EQ(wlssimp_ref(nsim, npairs, nbranch, t, ysim, {}), 0.0) << t;
        EXPECT_EQ(wlssimp_full(nsim, npairs, nbranch, t, ysim, full_q(rs, npairs, 0, {})), 0.0) << t;
    }
    // Every sum is 0, so a negative statistic is exceeded by all of them.
    EXPECT_EQ(wlssimp(nsim, npairs, nbranch, -1.0, ysim, {}), 1.0);
}

TEST(Wlssimp, PValuesOfTheTrueModelAreRoughlyUniform) {
    // y = X b + e, e ~ N(0, diag dvar); the weighted residual sum of squares of
    // each replicate is compared with draws from the same covariance. Under
    // the model both follow one distribution, so the p-values are uniform.
    const int npairs = 15, nbranch = 6, nsim = 1000, nrep = 200;
    const std::size_t m = npairs;
    RandomStream rs;
    std::vector<double> dvar(m);
    for (double& v : dvar) v = 0.01 + urand(rs);
    std::vector<double> dcov(m * m, 0.0);
    for (std::size_t p = 0; p < m; ++p) dcov[p * m + p] = dvar[p];
    std::vector<double> X = uniform_matrix(rs, m * nbranch);
    std::vector<double> b(nbranch);
    for (double& v : b) v = urand(rs);

    // The weighted design matrix and its residual space.
    std::vector<double> Xs = X;
    for (int c = 0; c < nbranch; ++c)
        for (std::size_t p = 0; p < m; ++p) Xs[c * m + p] /= std::sqrt(dvar[p]);
    const std::vector<double> Q = full_q(rs, npairs, nbranch, Xs);
    const std::span<const double> Qres(Q.data() + nbranch * m, (m - nbranch) * m);

    std::vector<double> e(m), ys(m), ysim(nsim * m), rss(1);
    double sum = 0;
    int small = 0;
    for (int rep = 0; rep < nrep; ++rep) {
        rnorm(rs, npairs, e);
        for (std::size_t p = 0; p < m; ++p) {
            double xb = 0;
            for (int c = 0; c < nbranch; ++c) xb += X[c * m + p] * b[c];
            ys[p] = (xb + std::sqrt(dvar[p]) * e[p]) / std::sqrt(dvar[p]);
        }
        detail::sim_rss_ref(1, npairs, nbranch, ys, Qres, rss);
        getyb(rs, npairs, nsim, dvar, dcov, ysim);
        const double pv = wlssimp(nsim, npairs, nbranch, rss[0], ysim, Qres);
        sum += pv;
        small += pv < 0.05;
    }
    EXPECT_NEAR(sum / nrep, 0.5, 0.1);
    EXPECT_LE(small, 0.15 * nrep);
}

namespace {

SubstModel jc(std::vector<double> rates, std::vector<double> rate_probs) {
    SubstModel m;
    m.smodel = 0;
    m.nchar = 4;
    m.freq.assign(4, 0.25);
    m.rates = std::move(rates);
    m.rate_probs = std::move(rate_probs);
    return m;
}

std::vector<TaxonName> names_of(int n) {
    std::vector<TaxonName> v(static_cast<std::size_t>(n));
    for (int t = 0; t < n; ++t) {
        v[static_cast<std::size_t>(t)].fill(' ');
        v[static_cast<std::size_t>(t)][0] = static_cast<char>('A' + t);
        v[static_cast<std::size_t>(t)][kNameLen] = '\0';
    }
    return v;
}

// JC counts of one pair: `same` sites spread over the diagonal, `diff` over the rest.
void jc_counts(int same, int diff, int* block) {
    for (int c = 0; c < 16; ++c) block[c] = 0;
    for (int s = 0; s < same; ++s) block[(s % 4) * 5] += 1;
    for (int s = 0; s < diff; ++s) {
        const int f = s % 4, g = (f + 1 + (s / 4) % 3) % 4;
        block[f + 4 * g] += 1;
    }
}

}  // namespace

// Under JC with one class the information of a distance has closed forms:
// with the model's weights p'(d)^2 / (p (1-p)) per site, p = 3/4 (1 - e),
// e = exp(-4d/3); with the observed weights the same-state and the
// different-state cells weigh their squared scores by their shares.
TEST(Wlssim, JukesCantorVariancesAtTheSimulatedDistances) {
    const int n = 3, npairs = 3, nsim = 2;
    const SubstModel model = jc({1.0}, {1.0});
    const std::vector<int> sites = {100, 80, 50};
    const std::vector<int> diffs = {10, 30, 20};
    std::vector<int> counts(16 * npairs);
    for (int p = 0; p < npairs; ++p) jc_counts(sites[p] - diffs[p], diffs[p], &counts[16 * p]);
    const std::vector<double> dsim = {0.1, 0.3, 0.7, 0.05, 1.2, 0.2};
    const auto names = names_of(n);

    std::vector<double> v_model(nsim * npairs), v_obs(nsim * npairs);
    wlssim(n, model, counts, sites, 7, nsim, dsim, v_model, names);
    wlssim(n, model, counts, sites, 6, nsim, dsim, v_obs, names);
    for (int i = 0; i < nsim; ++i)
        for (int p = 0; p < npairs; ++p) {
            const double d = dsim[i * npairs + p], e = std::exp(-4.0 / 3.0 * d);
            const double np = sites[p], k = diffs[p];
            const double pd = 0.75 * (1 - e);
            EXPECT_NEAR(v_model[i * npairs + p], pd * (1 - pd) / (np * e * e), 1e-12) << i << " " << p;
            const double s_same = -e / (0.25 + 0.75 * e), s_diff = (e / 3) / (0.25 - 0.25 * e);
            const double info = (np - k) / np * s_same * s_same + k / np * s_diff * s_diff;
            EXPECT_NEAR(v_obs[i * npairs + p], 1.0 / (np * info), 1e-12) << i << " " << p;
        }
}

// At the ML distances the blocks are those that mladistf kept, so both
// weightings agree with varmldistf on them, also with several rate classes.
TEST(Wlssim, AtTheMlDistancesEqualsTheVariancesOfTheEstimates) {
    const int n = 4, L = 60, npairs = 6;
    SubstModel model = jc({0.4, 1.6}, {0.5, 0.5});
    std::vector<int> codes(n * L);
    RandomStream rs;
    for (int s = 0; s < L; ++s) {
        const int base = static_cast<int>(urand(rs) * 4);
        for (int t = 0; t < n; ++t)
            codes[t * L + s] = urand(rs) < 0.15 * (t + 1) ? static_cast<int>(urand(rs) * 4) : base;
    }
    codes[2 * L + 5] = 5;  // a gap counts nowhere
    PairData ml;
    mladistf(model, L, n, codes, 1, ml);
    std::vector<double> dsim;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) dsim.push_back(ml.dmat[i * n + j]);
    dsim.insert(dsim.end(), dsim.begin(), dsim.end());  // two identical rows
    const auto names = names_of(n);

    for (int simwt : {6, 7}) {
        std::vector<double> want(npairs), got(2 * npairs);
        varmldistf(4, n, ml.pair_counts, ml.pair_sites, model.rate_probs, model.freq, ml.pair_pmat, ml.pair_dpmat,
                   simwt - 6, want, names);
        wlssim(n, model, ml.pair_counts, ml.pair_sites, simwt, 2, dsim, got, names);
        for (int p = 0; p < 2 * npairs; ++p) EXPECT_NEAR(got[p], want[p % npairs], 1e-12 * want[p % npairs]) << simwt;
    }
}

TEST(Wlssim, RefusesOtherWeightsAndPairsWithoutSites) {
    const SubstModel model = jc({1.0}, {1.0});
    const std::vector<double> dsim = {0.1, 0.2, 0.3};
    std::vector<double> v(3);
    std::vector<int> counts(48);
    for (int p = 0; p < 3; ++p) jc_counts(9, 1, &counts[16 * p]);
    const auto names = names_of(3);
    for (int simwt : {0, 1, 2, 5, 8}) {
        try {
            wlssim(3, model, counts, std::vector<int>{10, 10, 10}, simwt, 1, dsim, v, names);
            ADD_FAILURE() << simwt;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), "simwt " + std::to_string(simwt) +
                                                 ": the variances of simulated distances take 6 (observed) or 7 "
                                                 "(model) weights\n");
        }
    }
    EXPECT_THROW(wlssim(3, model, counts, std::vector<int>{10, 0, 10}, 7, 1, dsim, v, names), InputError);
}

// A covariance is refused for drawing when an eigenvalue lies below what
// rounding leaves of a 0 eigenvalue, npairs x DBL_EPSILON x the largest, on
// the negative side; one of them not a number is left to the draws check.
TEST(DrawableCovariance, RefusesEigenvaluesBelowTheRoundingOfZero) {
    const double eps3 = 3 * std::numeric_limits<double>::epsilon();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> eigval;
        bool refused;
    };
    const Case cases[] = {
        {{3.0, 1.0, 0.0}, false},
        {{0.0, 0.0, 0.0}, false},
        {{2.0, 1.0, -0.5 * eps3 * 2.0}, false},  // rounding of a 0 eigenvalue
        {{2.0, 1.0, -2.0 * eps3 * 2.0}, true},
        {{-1.0, -1.0, -1.0}, true},  // minus the identity
        {{2.0, nan, 1.0}, false},
    };
    for (const Case& c : cases) {
        bool refused = false;
        try {
            require_drawable_covariance(c.eigval, "covariance X");
        } catch (const InputError&) {
            refused = true;
        }
        EXPECT_EQ(refused, c.refused) << c.eigval[0] << " " << c.eigval[1] << " " << c.eigval[2];
    }
    try {
        require_drawable_covariance(std::vector<double>{4.0, 1.0, -2.0}, "covariance of the distances read from covfile c");
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "covariance of the distances read from covfile c is not positive semi-definite: its "
                               "smallest eigenvalue is -2, below -3 x 2.2e-16 x its largest (4), and no normal draws "
                               "have such a covariance\n");
    }
}

// sqrtmat_inplace hands out the eigenvalues it found, largest first and as
// found (a negative one is not yet 0), and the root stays that of sqrtmat.
TEST(DrawableCovariance, TheRootsDecompositionGivesTheEigenvalues) {
    // A = U diag(3, 1, -2) U^T with an orthogonal U (a Householder reflection).
    const double v[3] = {1.0, 2.0, 2.0};  // |v|^2 = 9
    const double lam[3] = {3.0, 1.0, -2.0};
    std::vector<double> U(9), A(9, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) U[i * 3 + j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / 9.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) A[i * 3 + j] += U[i * 3 + k] * lam[k] * U[j * 3 + k];
    std::vector<double> root(9), root2(9), eigval(3), work = A;
    EXPECT_EQ(sqrtmat(3, A, root), 1);
    SymEigWork ws(3);
    EXPECT_EQ(sqrtmat_inplace(3, work, root2, ws, eigval), 1);
    EXPECT_EQ(root, root2);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(eigval[k], lam[k], 1e-14);
}

// Draws that are not finite numbers never count, so every p-value would be 0:
// they are refused, from the kept draws and from those counted as they are
// drawn (where the flag belongs to the last call, so a later good root
// clears it).
TEST(FiniteDraws, RefusedFromKeptAndFromCountedDraws) {
    const std::string want =
        "covariance X gives simulated draws that are not finite numbers: its entries are too large to draw from\n";
    const auto message = [](auto&& check) -> std::string {
        try {
            check();
        } catch (const InputError& e) {
            return e.what();
        }
        return "";
    };
    std::vector<double> ysim = {1.0, 2.0, 3.0, 4.0};
    EXPECT_EQ(message([&] { require_finite_draws(ysim, "covariance X"); }), "");
    ysim[2] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(message([&] { require_finite_draws(ysim, "covariance X"); }), want);

    const int npairs = 6, nbranch = 3, nsim = kDrawBlock + 7;
    RandomStream gen;
    const std::vector<double> Q = full_q(gen, npairs, nbranch, uniform_matrix(gen, npairs * nbranch));
    const std::span<const double> Qthin(Q.data(), static_cast<std::size_t>(npairs) * nbranch);
    const std::vector<double> sd(npairs, 1.0);
    std::vector<double> good(npairs * npairs, 0.0);
    for (int p = 0; p < npairs; ++p) good[p * npairs + p] = 1.0;
    std::vector<double> bad = good;
    bad[2 * npairs + 4] = 1e308;  // overflows once the draws are summed
    std::vector<double> undefined = good;
    undefined[npairs + 1] = std::numeric_limits<double>::quiet_NaN();
    SimWork work(npairs, nbranch, 2);
    for (const auto& [root, finite] : {std::pair{&bad, false}, std::pair{&good, true}, std::pair{&undefined, false}}) {
        RandomStream rs;
        wlssimp_drawn(rs, nsim, npairs, nbranch, 1.0, sd, *root, Qthin, work);
        EXPECT_EQ(work.draws_finite(), finite);
        EXPECT_EQ(message([&] { require_finite_draws(work, "covariance X"); }), finite ? "" : want);
    }
}
