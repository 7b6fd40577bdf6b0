#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common.h"
#include "sitecov.h"

using namespace skolvar;

namespace {

// JC transition block at time t with its first and second time derivatives.
void jc_blocks(double t, std::span<double> P, std::span<double> dP, std::span<double> d2P) {
    const double e = std::exp(-4 * t / 3);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int at = i + 4 * j;
            P[at] = i == j ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
            dP[at] = i == j ? -e : e / 3;
            d2P[at] = i == j ? 4 * e / 3 : -4 * e / 9;
        }
}

// The covariance exactly as defined: products summed site by site over the
// sites valid for both pairs.
std::vector<double> reference_sigma(int L, const std::vector<int>& valid, int np, const std::vector<double>& sc,
                                    const std::vector<double>& d2, int flag) {
    std::vector<double> V(np), out(np * np);
    for (int p = 0; p < np; ++p) {
        int c = 0;
        double h = 0;
        for (int s = 0; s < L; ++s)
            if (valid[p * L + s]) ++c, h -= d2[p * L + s];
        V[p] = 1 / (h / c) / c;
    }
    for (int p = 0; p < np; ++p)
        for (int q = 0; q < np; ++q) {
            double A = 0;
            for (int s = 0; s < L; ++s)
                if (valid[p * L + s] && valid[q * L + s]) A += sc[p * L + s] * sc[q * L + s];
            out[q * np + p] = (p == q && flag == 0) ? V[p] : V[p] * V[q] * A;
        }
    return out;
}

}  // namespace

TEST(Dpair, ScoresAndGaps) {
    std::vector<double> P(16), dP(16), d2P(16);
    jc_blocks(0.2, P, dP, d2P);
    const std::vector<int> xi = {0, 1, 4, 2, 3};
    const std::vector<int> xj = {0, 2, 1, 7, 3};
    const std::vector<double> w = {1.0};
    std::vector<int> valid(5, -1);
    std::vector<double> sc(5, -1), d2(5, -1);
    dpair(4, 5, xi, xj, 1, w, P, dP, d2P, valid, sc, d2);
    EXPECT_EQ(valid, (std::vector<int>{1, 1, 0, 0, 1}));
    const double same = 0.25 + 0.75 * std::exp(-0.8 / 3), diff = 0.25 - 0.25 * std::exp(-0.8 / 3);
    const double e = std::exp(-0.8 / 3);
    EXPECT_NEAR(sc[0], -e / same, 1e-14);
    EXPECT_NEAR(sc[1], (e / 3) / diff, 1e-14);
    EXPECT_NEAR(d2[0], (4 * e / 3) / same - (e / same) * (e / same), 1e-14);
    EXPECT_EQ(sc[2], 0.0);
    EXPECT_EQ(d2[3], 0.0);
}

// Two taxa: the one entry is 1/h, h the observed information, here taken from
// a numerical second derivative of the JC log likelihood.
TEST(Dnacov, TwoTaxaGiveInverseInformation) {
    const double t = 0.3;
    // 7 sites, 2 differences, one gap and one unresolved code.
    const std::vector<int> seq = {0, 1, 2, 3, 0, 4, 2, 1, /**/ 0, 1, 3, 3, 2, 0, 2, 9};
    const int L = 8;
    std::vector<double> P(16), dP(16), d2P(16);
    jc_blocks(t, P, dP, d2P);
    auto loglik = [](double tt) {
        const double e = std::exp(-4 * tt / 3);
        return 4 * std::log(0.25 + 0.75 * e) + 2 * std::log(0.25 - 0.25 * e);
    };
    const double dt = 1e-4;
    const double h = -(loglik(t + dt) - 2 * loglik(t) + loglik(t - dt)) / (dt * dt);
    // Sandwich: the summed squared scores, d log P, of the 4 equal and 2 unequal sites.
    const double e = std::exp(-4 * t / 3);
    const double A = 4 * std::pow(e / (0.25 + 0.75 * e), 2) + 2 * std::pow((e / 3) / (0.25 - 0.25 * e), 2);
    for (int flag : {0, 1}) {
        std::vector<double> dcov(1);
        dnacov(4, L, 2, seq, 1, std::vector<double>{1.0}, P, dP, d2P, dcov, flag);
        const double expected = flag == 0 ? 1 / h : A / (h * h);
        EXPECT_NEAR(dcov[0], expected, 1e-6 * expected) << flag;
    }
}

// A column with a gap changes nothing for the pair that it splits.
TEST(Dnacov, GapSiteAddsNothing) {
    std::vector<double> P(16), dP(16), d2P(16);
    jc_blocks(0.15, P, dP, d2P);
    const std::vector<int> base = {0, 1, 2, 3, 1, /**/ 0, 1, 2, 0, 3};
    const std::vector<int> gapped = {0, 1, 2, 3, 1, 4, /**/ 0, 1, 2, 0, 3, 2};
    for (int flag : {0, 1}) {
        std::vector<double> a(1), b(1);
        dnacov(4, 5, 2, base, 1, std::vector<double>{1.0}, P, dP, d2P, a, flag);
        dnacov(4, 6, 2, gapped, 1, std::vector<double>{1.0}, P, dP, d2P, b, flag);
        EXPECT_DOUBLE_EQ(a[0], b[0]) << flag;
    }
}

// Worked by hand: two pairs, three sites, site 1 not valid for pair 1.
TEST(SigmaCalc, HandComputedCase) {
    const std::vector<int> valid = {1, 1, 1, /**/ 1, 0, 1};
    const std::vector<double> sc = {1, -2, 0.5, /**/ 2, 0, -1};
    const std::vector<double> d2 = {-1, -3, -2, /**/ -4, 0, -4};
    // h = 6 and 8, so V = 1/6 and 1/8; A00 = 5.25, A11 = 5, A01 = 1.5.
    struct Case {
        int flag;
        std::vector<double> dcov;
    };
    for (const Case& c : {Case{0, {1.0 / 6, 1.5 / 48, 1.5 / 48, 1.0 / 8}},
                          Case{3, {5.25 / 36, 1.5 / 48, 1.5 / 48, 5.0 / 64}}}) {
        std::vector<double> dcov(4);
        sigma_calc(3, valid, 2, dcov, sc, d2, c.flag);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(dcov[k], c.dcov[k], 1e-15) << c.flag << " " << k;
    }
}

// The fast product against the site-by-site sum, on random data with gaps,
// two rate classes and an odd number of sites.
TEST(Dnacov, MatchesSiteBySiteSum) {
    const int n = 6, L = 37, nchar = 4, nrate = 2, np = n * (n - 1) / 2;
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> code(0, 4);  // 4 is a gap
    std::uniform_real_distribution<double> len(0.05, 0.6);
    std::vector<int> seq(n * L);
    for (int& c : seq) c = code(gen);
    const std::vector<double> w = {0.3, 0.7}, r = {0.5, 1.2142857142857142};
    const std::size_t blk = 16;
    std::vector<double> P(np * nrate * blk), dP(P.size()), d2P(P.size());
    for (int p = 0; p < np; ++p) {
        const double t = len(gen);
        for (int k = 0; k < nrate; ++k) {
            const std::size_t at = (p * nrate + k) * blk;
            std::span<double> bP(P.data() + at, blk), bdP(dP.data() + at, blk), bd2P(d2P.data() + at, blk);
            jc_blocks(t * r[k], bP, bdP, bd2P);
            for (std::size_t x = 0; x < blk; ++x) bdP[x] *= r[k], bd2P[x] *= r[k] * r[k];
        }
    }
    std::vector<int> valid(np * L);
    std::vector<double> sc(np * L), d2(np * L);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const int p = pair_index(i, j, n);
            dpair(nchar, L, std::span(seq).subspan(i * L, L), std::span(seq).subspan(j * L, L), nrate, w,
                  std::span(P).subspan(p * nrate * blk, nrate * blk), std::span(dP).subspan(p * nrate * blk, nrate * blk),
                  std::span(d2P).subspan(p * nrate * blk, nrate * blk), std::span(valid).subspan(p * L, L),
                  std::span(sc).subspan(p * L, L), std::span(d2).subspan(p * L, L));
        }
    std::vector<double> off0;
    for (int flag : {0, 1}) {
        const auto ref = reference_sigma(L, valid, np, sc, d2, flag);
        std::vector<double> dcov(np * np, -7.0);
        dnacov(nchar, L, n, seq, nrate, w, P, dP, d2P, dcov, flag);
        for (int k = 0; k < np * np; ++k) EXPECT_NEAR(dcov[k], ref[k], 1e-12 * std::fabs(ref[k]) + 1e-15) << k;
        for (int p = 0; p < np; ++p)
            for (int q = 0; q < p; ++q) {
                EXPECT_EQ(dcov[p * np + q], dcov[q * np + p]);
                if (flag == 0) off0.push_back(dcov[p * np + q]);
                else EXPECT_EQ(dcov[p * np + q], off0[p * (p - 1) / 2 + q]);  // flag touches only the diagonal
            }
    }
}
