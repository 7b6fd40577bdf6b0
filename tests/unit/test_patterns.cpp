#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "patterns.h"
#include "seqio.h"

using namespace skolvar;

namespace {

SubstModel jc(int a) {
    SubstModel m;
    m.smodel = 0;
    m.nchar = a;
    m.freq.assign(a, 1.0 / a);
    m.rates = {1.0};
    m.rate_probs = {1.0};
    return m;
}

// Unequal frequencies, a transition bias and two rate classes whose weights
// sum to 0.9, so that a sum to 1 cannot pass by accident.
SubstModel hky2() {
    SubstModel m;
    m.smodel = 8;
    m.nchar = 4;
    m.freq = {0.1, 0.2, 0.3, 0.4};
    const double kappa = 3.0;
    m.mpar1 = {muHKYf(kappa, m.freq.data())};
    m.mpar2 = {kappa};
    m.rates = {0.4, 1.6};
    m.rate_probs = {0.3, 0.6};
    return m;
}

std::vector<int> table(int a, int m) {
    std::vector<int> t(static_cast<std::size_t>(m) * static_cast<std::size_t>(std::pow(a, m)));
    all_sitepatt(a, m, t);
    return t;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Path lengths of the quartet ((0,1),(2,3)) relabelled so that the cherry
// partner of taxon 0 is local taxon `partner`.
std::array<double, 6> quartet_d(int partner, std::array<double, 5> bl) {
    // Leaves on node A: 0 and partner; on node B: the other two.
    std::array<int, 4> side{};
    side[partner] = 0;
    for (int t = 1; t < 4; ++t)
        if (t != partner) side[t] = 1;
    std::array<double, 6> d{};
    int e = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) d[e++] = bl[i] + bl[j] + (side[i] != side[j] ? bl[4] : 0.0);
    return d;
}

}  // namespace

// Every pattern probability function, on both routes, gives a distribution
// within each class, so the total is the sum of the class weights.
TEST(PatternProbs, SumToRateWeights) {
    const SubstModel m = hky2();
    const auto t3 = table(4, 3), t4 = table(4, 4);
    std::vector<double> p3(64), p4(256);
    const std::vector<double> dmat = {0, .3, .5, .6, .3, 0, .4, .7, .5, .4, 0, .2, .6, .7, .2, 0};
    const std::vector<int> taxa = {0, 1, 2, 3};
    const double w = 0.9;
    pr3LS(4, 4, t3, taxa, dmat, m, p3);
    EXPECT_NEAR(sum(p3), w, 1e-12);
    pr3LStree(4, t3, .3, .5, .4, m, p3);
    EXPECT_NEAR(sum(p3), w, 1e-12);
    pr4LS(4, 4, t4, taxa, dmat, m, p4);
    EXPECT_NEAR(sum(p4), w, 1e-12);
    pr4LStree_eff(4, t4, .3, .5, .6, .4, .7, .2, m, p4);
    EXPECT_NEAR(sum(p4), w, 1e-12);
    pr4LStree(4, t4, .3, .5, .6, .4, .7, .2, m, p4);
    EXPECT_NEAR(sum(p4), w, 1e-12);
}

TEST(PatternProbs, FourPointRule) {
    struct Case {
        std::array<double, 6> d;  // d01 d02 d03 d12 d13 d23
        int type;
        double x;
    };
    const Case cases[] = {
        {quartet_d(1, {.1, .2, .3, .4, .25}), 0, .25},
        {quartet_d(2, {.1, .2, .3, .4, .25}), 1, .25},
        {quartet_d(3, {.1, .2, .3, .4, .25}), 2, .25},
        // d02 + d13 = d01 + d23 < d03 + d12: the second test overrides with x = H/2.
        {{1, 1, 2, 2, 1, 1}, 1, 1.0},
        // All three sums equal: the last test wins with x = 0.
        {{1, 1, 1, 1, 1, 1}, 2, 0.0},
    };
    for (const auto& c : cases) {
        const auto& d = c.d;
        const QuartetTree q = quartet_fourpoint(d[0], d[1], d[2], d[3], d[4], d[5]);
        EXPECT_EQ(q.type, c.type);
        EXPECT_NEAR(q.bl[4], c.x, 1e-14);
    }
    const auto d = quartet_d(2, {.1, .2, .3, .4, .25});
    const QuartetTree q = quartet_fourpoint(d[0], d[1], d[2], d[3], d[4], d[5]);
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(q.bl[t], .1 * (t + 1), 1e-14);
    EXPECT_THROW(quartet_fourpoint(INFINITY, 1, 1, 1, 1, 1), InputError);
}

TEST(PatternProbs, LeastSquaresQuartetChoosesTopology) {
    const std::vector<int> taxa = {0, 1, 2, 3};
    auto as_dmat = [](const std::array<double, 6>& d) {
        std::vector<double> D(16, 0.0);
        int e = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) D[i * 4 + j] = D[j * 4 + i] = d[e++];
        return D;
    };
    for (int partner = 1; partner <= 3; ++partner) {
        const QuartetTree q = quartet_ls(4, taxa, as_dmat(quartet_d(partner, {.1, .2, .3, .4, .25})));
        EXPECT_EQ(q.type, partner - 1);
        EXPECT_NEAR(q.bl[4], .25, 1e-9);
    }
    // Equal distances fit every topology alike: the first one is kept.
    EXPECT_EQ(quartet_ls(4, taxa, as_dmat({1, 1, 1, 1, 1, 1})).type, 0);
}

TEST(PatternProbs, StarTreeRoutes) {
    const SubstModel m = jc(4);
    const auto t3 = table(4, 3);
    const std::vector<int> taxa = {2, 0, 1};
    // Exact star: lengths 0.1 (taxon 2), 0.2 (taxon 0), 0.3 (taxon 1).
    const std::vector<double> dmat = {0, .5, .3, .5, 0, .4, .3, .4, 0};
    std::vector<double> ls(64), tp(64);
    pr3LS(4, 3, t3, taxa, dmat, m, ls);
    pr3LStree(4, t3, .3, .4, .5, m, tp);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(ls[i], tp[i], 1e-12);
    // d01 > d02 + d12: the three-point length of taxon 2 goes negative, the fit does not.
    const auto b = star_threepoint(1.0, .3, .4);
    EXPECT_NEAR(b[2], -.15, 1e-14);
    const std::vector<double> bad = {0, 1.0, .3, 1.0, 0, .4, .3, .4, 0};
    const std::vector<int> id = {0, 1, 2};
    for (double x : star_ls(3, id, bad)) EXPECT_GE(x, 0.0);
}

// Rooting at node A, at node B through the cherry table and with node A
// summed out first are the same sum under a reversible model.
TEST(PatternProbs, QuartetEvaluationsAgree) {
    const SubstModel m = hky2();
    const auto t4 = table(4, 4);
    for (int partner = 1; partner <= 3; ++partner) {
        const auto d = quartet_d(partner, {.1, .5, .3, .2, .15});
        std::vector<double> eff(256), ref(256);
        pr4LStree_eff(4, t4, d[0], d[1], d[2], d[3], d[4], d[5], m, eff);
        pr4LStree(4, t4, d[0], d[1], d[2], d[3], d[4], d[5], m, ref);
        for (int i = 0; i < 256; ++i) EXPECT_NEAR(eff[i], ref[i], 1e-15 + 1e-12 * ref[i]);
        std::vector<double> P(5 * 16 * 2);
        quartet_blocks(m, {.1, .5, .3, .2, .15}, P);
        for (int i = 0; i < 256; ++i) {
            const std::array<int, 4> st = {t4[i], t4[256 + i], t4[512 + i], t4[768 + i]};
            EXPECT_NEAR(p4LSp_eff(4, partner - 1, st, m.freq, P), p4LSp(4, partner - 1, st, m.freq, P), 1e-15);
        }
    }
    // Without an internal edge the topology does not matter.
    std::vector<double> P(5 * 16 * 2);
    quartet_blocks(m, {.1, .5, .3, .2, 0}, P);
    const std::array<int, 4> st = {0, 3, 1, 2};
    EXPECT_NEAR(p4LSp(4, 0, st, m.freq, P), p4LSp(4, 1, st, m.freq, P), 1e-15);
    EXPECT_NEAR(p4LSp(4, 0, st, m.freq, P), p4LSp(4, 2, st, m.freq, P), 1e-15);
}

// The contracted score sums equal the sum over all patterns of the pattern
// probability times the two pairs' scores, for every arrangement of the
// pairs on the small tree, with nucleotides and with 20 states.
TEST(PatternProbs, ContractedScoreSumsMatchPatternSums) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (const SubstModel& m : {hky2(), jc(20)}) {
        const int a = m.nchar, a2 = a * a, n3 = a2 * a, n4 = n3 * a;
        std::vector<double> sp(a2), sq(a2), work(3 * a2);
        for (auto& s : sp) s = u(rng);
        for (auto& s : sq) s = u(rng);
        const auto t3 = table(a, 3), t4 = table(a, 4);

        std::vector<double> p3(n3), P3(3 * a2 * m.nrate());
        pr3LStree(a, t3, .3, .5, .4, m, p3);
        star_blocks(m, star_threepoint(.3, .5, .4), P3);
        struct Tri {
            int shared;
            bool q_first;
            int f, g;  // q's cell: (x_f, x_g)
        };
        for (const Tri c : {Tri{0, true, 0, 2}, Tri{1, true, 1, 2}, Tri{1, false, 2, 1}}) {
            double ref = 0.0;
            for (int i = 0; i < n3; ++i) {
                const int x[3] = {t3[i], t3[n3 + i], t3[2 * n3 + i]};
                ref += p3[i] * sp[x[0] + a * x[1]] * sq[x[c.f] + a * x[c.g]];
            }
            EXPECT_NEAR(triplet_score_sum(m, P3, c.shared, c.q_first, sp, sq, work), ref, 1e-13) << a;
        }

        std::vector<double> p4(n4), P5(5 * a2 * m.nrate());
        for (int partner = 1; partner <= 3; ++partner) {
            const auto d = quartet_d(partner, {.1, .5, .3, .2, .15});
            pr4LStree(a, t4, d[0], d[1], d[2], d[3], d[4], d[5], m, p4);
            const QuartetTree q = quartet_fourpoint(d[0], d[1], d[2], d[3], d[4], d[5]);
            quartet_blocks(m, q.bl, P5);
            double ref = 0.0;
            for (int i = 0; i < n4; ++i)
                ref += p4[i] * sp[t4[i] + a * t4[n4 + i]] * sq[t4[2 * n4 + i] + a * t4[3 * n4 + i]];
            EXPECT_NEAR(quartet_score_sum(m, q.type, P5, sp, sq, work), ref, 1e-13) << a << " " << partner;
        }
    }
}

// The small-tree blocks with the closed-form coefficients kept are those of
// transm_rate; models without that shortcut pass straight through.
TEST(PatternProbs, SmallTreeBlocksMatchTransmRate) {
    SubstModel f84 = hky2();
    f84.smodel = 2;
    f84.mpar1 = {muF84f(1.5, f84.freq.data())};
    f84.mpar2 = {1.5};
    SubstModel gamma = hky2();
    gamma.alpha = 0.6;
    SubstModel one = hky2();
    one.rates = {1.0};
    one.rate_probs = {1.0};
    for (const SubstModel& m : {hky2(), one, f84, gamma, jc(4), jc(20)}) {
        const int a = m.nchar;
        const SmallTreeBlocks blocks(m);
        const std::array<double, 3> b3 = {0.12, 0.0, 0.7};
        const std::array<double, 5> b5 = {0.3, 0.05, 1.1, 0.2, 0.4};
        std::vector<double> fast(5 * a * a * m.nrate()), ref(fast.size());
        blocks.star(b3, fast);
        star_blocks(m, b3, ref);
        for (std::size_t e = 0; e < 3 * a * a * static_cast<std::size_t>(m.nrate()); ++e)
            EXPECT_NEAR(fast[e], ref[e], 1e-15) << m.smodel << " " << e;
        blocks.quartet(b5, fast);
        quartet_blocks(m, b5, ref);
        for (std::size_t e = 0; e < fast.size(); ++e) EXPECT_NEAR(fast[e], ref[e], 1e-15) << m.smodel << " " << e;
    }
}
