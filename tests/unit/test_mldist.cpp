#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mldist.h"
#include "models.h"
#include "stats.h"
#include "stream_util.h"

using namespace skolvar;
using skolvar::testing::text_stream;

namespace {

// Builds the model directly, without mladistf_getdp, so the pair tests need no files. A negative
// alpha means no continuous gamma; rates and rate_probs must have equal length, one entry for each
// class.
SubstModel jc_model(std::vector<double> rates = {1.0}, std::vector<double> rate_probs = {1.0}, double alpha = -1.0) {
    SubstModel m;
    m.smodel = 0;
    m.nchar = 4;
    m.freq.assign(4, 0.25);
    m.rates = std::move(rates);
    m.rate_probs = std::move(rate_probs);
    m.alpha = alpha;
    return m;
}

// Fills a 4 by 4 count table with diag on the 4 equal-state cells and off on the 12 others. The
// total is 4 * diag + 12 * off, so (22, 1) means 88 + 12 = 100 sites.
std::vector<int> diag_off_counts(int diag, int off) {
    std::vector<int> c(16, off);
    for (int f = 0; f < 4; ++f) c[f + 4 * f] = diag;
    return c;
}

// Runs one complete search and returns the estimate, which mladistf_pair writes over the starting
// value in d. The counter must be back at 1 afterwards, since a later search with the same counter
// would otherwise begin with part of its steps used up.
double search_pair(const SubstModel& m, const std::vector<int>& counts, double start = 0.1) {
    // One 16-entry block for each rate class, in each of the three arrays.
    const std::size_t nb = m.rates.size() * 16;
    std::vector<double> P(nb), dP(nb), d2P(nb);
    NewtonCounter counter;
    double d = start;
    mladistf_pair(m, counts, P, dP, d2P, d, counter);
    EXPECT_EQ(counter.iter, 1);
    return d;
}

// Closed-form JC distance from the proportion of differing sites.
double jc_distance(double p) { return -0.75 * std::log(1.0 - 4.0 / 3.0 * p); }

// JC transition probability of equal (same) or differing states at time t.
double jc_p(double t, bool same) {
    // At t = 0.1, e is 0.875173, so an equal state has probability 0.906380 and each of the three
    // others 0.031207, which sum to 1.
    const double e = std::exp(-4.0 / 3.0 * t);
    return same ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
}

// Maximum of a unimodal function on [a, b] by golden-section search.
double golden_max(const std::function<double(double)>& f, double a, double b) {
    // Each pass keeps about 0.618 of the bracket, so going from a width of 20 to below 1e-10 takes
    // about 55 passes.
    const double r = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = b - r * (b - a), d = a + r * (b - a);
    while (b - a > 1e-10) {
        if (f(c) > f(d)) {
            b = d;
        } else {
            a = c;
        }
        c = b - r * (b - a);
        d = a + r * (b - a);
    }
    return (a + b) / 2;
}

std::string data_path(const char* name) { return std::string(SKOLVAR_TEST_DATA) + "/" + name; }

// Reads the two leading numbers into n and L and returns the stream placed just after them, which
// is where mladistf_getdp goes on reading.
FilePtr open_alignment(const char* name, int& n, int& L) {
    FilePtr f(std::fopen(data_path(name).c_str(), "r"));
    EXPECT_TRUE(f);
    EXPECT_EQ(std::fscanf(f.get(), "%d %d", &n, &L), 2);
    return f;
}

// What the set-up produces for one alignment. codes holds the taxa one after another, so site h of
// taxon i is at i * L + h.
struct SetUpResult {
    SubstModel model;
    std::vector<TaxonName> names;
    std::vector<int> codes;
    int n = 0, L = 0;
};

// A null text pointer means that the file is absent and passes a null stream. This is how a test
// tells a missing Qfile or ratefile from one with bad contents.
SetUpResult run_getdp(const char* alignment, const DistSettings& s, const std::string* qtext = nullptr,
                      const std::string* ratetext = nullptr) {
    SetUpResult r;
    // Must come before the mladistf_getdp call, which needs the r.n and r.L set here.
    FilePtr seq = open_alignment(alignment, r.n, r.L);
    FilePtr q = qtext ? text_stream(*qtext) : nullptr;
    FilePtr rf = ratetext ? text_stream(*ratetext) : nullptr;
    mladistf_getdp(seq.get(), q.get(), rf.get(), s, r.n, r.L, r.model, r.names, r.codes);
    return r;
}

}  // namespace

// The Newton search must reproduce the closed-form JC distance, including the
// worked values, and behave at both ends of the bracket.
TEST(MlDistPair, JukesCantorSearch) {
    struct Case {
        int diag, off;
        double lo, hi;  // accepted range of the estimate
    };
    const Case cases[] = {
        {22, 1, 0.130765 - 5e-7, 0.130765 + 5e-7},    // 12 differences in 100 sites
        {10, 5, 1.207078 - 5e-7, 1.207078 + 5e-7},    // 60 differences in 100 sites
        {25, 0, 1e-6, 2e-6},                          // identical: halves down to the lower end
        {10, 10, 5.0, 99.0},                          // exactly saturated: large but finite
        {5, 10, 5.0, 99.0},                           // beyond saturation
    };
    for (const Case& c : cases) {
        const double d = search_pair(jc_model(), diag_off_counts(c.diag, c.off));
        EXPECT_GE(d, c.lo) << c.diag << "/" << c.off;
        EXPECT_LE(d, c.hi) << c.diag << "/" << c.off;
        const int sites = 4 * c.diag + 12 * c.off;
        const double p = 12.0 * c.off / sites;
        // The closed form is used only strictly between the ends: with no differences the search
        // stops at its lower limit, and from p = 0.75 on the logarithm has no finite value. The
        // counts (10, 10) give exactly 120 / 160 = 0.75.
        if (p > 0 && p < 0.75) {
            EXPECT_NEAR(d, jc_distance(p), 1e-6);
        }
    }
}

// Rate classes mix the class likelihoods; continuous gamma enters the blocks.
TEST(MlDistPair, RateVariationMatchesIndependentMaximum) {
    const std::vector<int> counts = diag_off_counts(22, 1);
    const double p = 0.12;

    // Discrete gamma classes: maximise the mixture likelihood by golden section.
    std::vector<double> probs(4), rates(4);
    DiscreteGamma(probs, rates, 0.5, 0.5, 4, 0);
    // Sums over the 16 cells. The classes are mixed inside the logarithm, each at its own time d *
    // rates[k]; adding the logarithms of the classes instead would be a different likelihood.
    const auto loglik = [&](double d) {
        double v = 0;
        for (int f = 0; f < 4; ++f)
            for (int g = 0; g < 4; ++g) {
                double lfg = 0;
                for (int k = 0; k < 4; ++k) lfg += probs[k] * 0.25 * jc_p(d * rates[k], f == g);
                v += counts[f + 4 * g] * std::log(lfg);
            }
        return v;
    };
    EXPECT_NEAR(search_pair(jc_model(rates, probs), counts), golden_max(loglik, 1e-6, 20.0), 1e-5);

    // Continuous gamma: the JC+gamma distance has a closed form.
    const double alpha = 0.5;
    // With p = 0.12 and alpha 0.5 this is 0.375 * (0.84^-2 - 1) = 0.156463, clearly above the
    // 0.130765 found without rate variation, so a search that ignored alpha would fail.
    const double expected = 0.75 * alpha * (std::pow(1.0 - 4.0 / 3.0 * p, -1.0 / alpha) - 1.0);
    EXPECT_NEAR(search_pair(jc_model({1.0}, {1.0}, alpha), counts), expected, 1e-6);
}

// A cell that the model cannot produce makes the likelihood -inf without
// poisoning the derivatives; empty cells are simply skipped.
TEST(MlDist, ZeroProbabilityCells) {
    // States 2 and 3 have frequency 0 and only zeros in P. Their cells matter only once a count
    // falls on them.
    std::vector<double> freq{0.5, 0.5, 0.0, 0.0};
    std::vector<double> P(16, 0.0), dP(16, 0.0), d2P(16, 0.0);
    P[0] = P[5] = 0.9;
    P[4] = P[1] = 0.1;
    dP[0] = dP[5] = -1.0;
    dP[4] = dP[1] = 1.0;
    std::vector<int> counts(16, 0);
    counts[0] = 8;
    counts[4] = 2;
    std::vector<double> probs{1.0};
    double lo = 1e-6, hi = 100, x = 0.5;
    LogLik lik;
    NewtonCounter counter;
    mldist(lo, hi, x, freq, P, dP, d2P, 4, counts, 1, probs, lik, counter);
    EXPECT_TRUE(std::isfinite(lik.value));
    // The slope is the sum of count * dP / P: 8 * (-1.1111) + 2 * 10 = 11.1111.
    EXPECT_NEAR(lik.first, 8 * (-1.0 / 0.9) + 2 * (1.0 / 0.1), 1e-12);

    counts[10] = 1;  // state 2 observed, but it has frequency 0
    // x and the bracket are set again because mldist takes them by reference and its step may have
    // moved them.
    x = 0.5;
    lo = 1e-6;
    hi = 100;
    mldist(lo, hi, x, freq, P, dP, d2P, 4, counts, 1, probs, lik, counter);
    EXPECT_EQ(lik.value, -INFINITY);
    // Cell 10 has both P and dP equal to 0. Dividing them would give NaN and spoil the whole sum,
    // so such a cell may affect only the value.
    EXPECT_TRUE(std::isfinite(lik.first) && std::isfinite(lik.second));
}

// The composite sums of one pair, by hand for two occupied cells.
TEST(MlDist, CompositePairSums) {
    // The rows of P need not sum to 1 here, because only the cells with counts, 0 and 4, enter the
    // sums.
    std::vector<double> freq(4, 0.25), P(16, 0.1), dP(16, 0.0), d2P(16, 0.0);
    P[0] = 0.7;
    dP[0] = -0.2;
    d2P[0] = 0.05;
    dP[4] = 0.3;
    d2P[4] = -0.1;
    std::vector<int> counts(16, 0);
    counts[0] = 3;
    counts[4] = 2;
    const LogLik v0 = complf_pair(freq, P, dP, d2P, 4, counts, 0);
    EXPECT_NEAR(v0.value, 3 * std::log(0.25 * 0.7) + 2 * std::log(0.25 * 0.1), 1e-12);
    // With 0 as the last argument the slope must stay 0 although dP is not; with 4, below, both
    // derivatives are expected.
    EXPECT_EQ(v0.first, 0.0);
    const LogLik v4 = complf_pair(freq, P, dP, d2P, 4, counts, 4);
    // The frequency is a constant factor and drops out of the derivatives: -0.857143 + 6 =
    // 5.142857.
    EXPECT_NEAR(v4.first, 3 * (-0.2 / 0.7) + 2 * (0.3 / 0.1), 1e-12);
    // The second derivative of log P is d2P / P - (dP / P)². Cell 4 gives -1 - 9 = -10 for each of
    // its 2 sites, and cell 0 about -0.0102 for each of its 3.
    EXPECT_NEAR(v4.second, 3 * (0.05 / 0.7 - std::pow(0.2 / 0.7, 2)) + 2 * (-0.1 / 0.1 - 9.0), 1e-12);
}

// Each row is a single call of bnewtr. A positive slope moves lo up to x and a negative one moves
// hi down to x, before x itself moves. The return value is 1 to go on and 0 to stop, and a stop
// for whatever reason sets the counter back to 1.
TEST(Bnewtr, StepRules) {
    struct Case {
        const char* what;
        double lo, hi, x, first, second;
        int iter_in;
        int ret;
        double lo_out, hi_out, x_out;
        int iter_out;
    };
    // The Newton step is x - first / second: 1 - 2 / -4 = 1.5. If the curvature is not negative,
    // that formula would head for a minimum, so x + first is used: 1 - 0.25 = 0.75. A step that
    // leaves the bracket is replaced by the middle between x and the end it passed: 1 + 10 = 11 is
    // beyond hi = 2, which gives 1.5.
    const Case cases[] = {
        {"narrow bracket stops", 1.0, 1.0 + 5e-7, 1.0, 5.0, -1.0, 7, 0, 1.0, 1.0 + 5e-7, 1.0, 1},
        {"flat slope stops", 0.0, 10.0, 1.0, 9e-7, -1.0, 7, 0, 0.0, 10.0, 1.0, 1},
        {"slope exactly 1e-6 steps", 0.0, 10.0, 1.0, 1e-6, -1.0, 7, 1, 1.0, 10.0, 1.0 + 1e-6, 8},
        {"Newton step", 0.0, 10.0, 1.0, 2.0, -4.0, 1, 1, 1.0, 10.0, 1.5, 2},
        {"zero curvature: gradient step", 0.0, 10.0, 1.0, 0.5, 0.0, 1, 1, 1.0, 10.0, 1.5, 2},
        {"positive curvature: gradient step", 0.0, 10.0, 1.0, -0.25, 2.0, 1, 1, 0.0, 1.0, 0.75, 2},
        {"past hi: half-way", 0.0, 2.0, 1.0, 10.0, -1.0, 1, 1, 1.0, 2.0, 1.5, 2},
        {"past lo: half-way", 0.5, 10.0, 1.0, -10.0, -1.0, 1, 1, 0.5, 1.0, 0.75, 2},
        {"99th step goes on", 0.0, 10.0, 1.0, 2.0, -4.0, 99, 1, 1.0, 10.0, 1.5, 100},
        {"100th step applied, then stop", 0.0, 10.0, 1.0, 2.0, -4.0, 100, 0, 1.0, 10.0, 1.5, 1},
    };
    for (const Case& c : cases) {
        double lo = c.lo, hi = c.hi, x = c.x;
        NewtonCounter counter{c.iter_in};
        // The likelihood value 123 is arbitrary: the expected results depend on the slope and
        // curvature alone.
        const int ret = bnewtr(lo, hi, x, LogLik{123.0, c.first, c.second}, counter);
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_DOUBLE_EQ(lo, c.lo_out) << c.what;
        EXPECT_DOUBLE_EQ(hi, c.hi_out) << c.what;
        EXPECT_DOUBLE_EQ(x, c.x_out) << c.what;
        EXPECT_EQ(counter.iter, c.iter_out) << c.what;
    }
}

// A search that never converges takes exactly 100 steps and then leaves the
// counter ready for the next search.
TEST(Bnewtr, SearchCappedAtHundredSteps) {
    // The constant slope 1e-3 is too steep to count as flat, and the positive curvature forces
    // gradient steps, so each call adds 0.001 to x and only the step limit can end the loop.
    double lo = 1e-6, hi = 100, x = 1.0;
    NewtonCounter counter;
    int calls = 0;
    while (bnewtr(lo, hi, x, LogLik{0.0, 1e-3, 1.0}, counter)) ++calls;
    // The last call applies its step but returns 0, so the loop body counts 99 of the 100 steps.
    // That is also why x below has moved by the full 0.1.
    EXPECT_EQ(calls + 1, 100);
    EXPECT_NEAR(x, 1.0 + 100 * 1e-3, 1e-9);
    EXPECT_EQ(counter.iter, 1);
}

// All pairs of a small alignment: JC distances from the proportion of
// differences over the comparable sites; a pair without any keeps 0.1.
TEST(Mladistf, AlignmentUnderJukesCantor) {
    DistSettings s;
    s.model = 0;
    SetUpResult r = run_getdp("mldist_dna.phy", s);
    ASSERT_EQ(r.n, 4);
    // Names keep their padding to ten characters, so the trailing blanks are part of the expected
    // text.
    EXPECT_EQ(std::string(r.names[2].data()), "taxon_3   ");
    PairData out;
    mladistf(r.model, r.L, r.n, r.codes, 1, out);

    // sites is the number of comparable sites of the pair and p the proportion of those that
    // differ.
    struct Expect {
        int i, j, sites;
        double p;
    };
    // Taxon 3 shares no comparable site with the others, so its three pairs have nothing to
    // estimate. For pair (0, 1), p = 0.05 gives a distance of about 0.051745.
    const Expect pairs[] = {{0, 1, 20, 1.0 / 20}, {0, 2, 19, 2.0 / 19}, {1, 2, 19, 1.0 / 19},
                            {0, 3, 0, 0}, {1, 3, 0, 0}, {2, 3, 0, 0}};
    for (const Expect& e : pairs) {
        const int m = pair_index(e.i, e.j, r.n);
        EXPECT_EQ(out.pair_sites[m], e.sites);
        // The 16 counts of pair m start at 16 * m, and their sum must equal the number of
        // comparable sites.
        const int total = std::accumulate(out.pair_counts.begin() + 16 * m, out.pair_counts.begin() + 16 * (m + 1), 0);
        EXPECT_EQ(total, e.sites);
        const double d = e.sites ? jc_distance(e.p) : 0.1;
        EXPECT_NEAR(out.dmat[e.i * 4 + e.j], d, 1e-6) << e.i << " " << e.j;
        // Exact equality: both halves of the matrix must hold the same number, not two separate
        // estimates.
        EXPECT_EQ(out.dmat[e.i * 4 + e.j], out.dmat[e.j * 4 + e.i]);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.dmat[i * 5], 0.0);

    // Lower-index taxon's state fastest: taxon 0 has T and taxon 2 has A at site 19.
    EXPECT_EQ(out.pair_counts[16 * pair_index(0, 2, 4) + 3 + 4 * 0], 1);
    // The mirrored cell must be empty; a table filled with the two taxa swapped would put the site
    // here.
    EXPECT_EQ(out.pair_counts[16 * pair_index(0, 2, 4) + 0 + 4 * 3], 0);

    // The blocks of a pair without comparable sites are those at 0.1.
    const int m = pair_index(1, 3, 4);
    // With a single rate class each pair has one block of 16 entries, so pair m starts at 16 * m
    // in these arrays too.
    EXPECT_NEAR(out.pair_pmat[16 * m + 0], jc_p(0.1, true), 1e-12);
    EXPECT_NEAR(out.pair_pmat[16 * m + 1], jc_p(0.1, false), 1e-12);
    // The derivative of 0.25 - 0.25 * exp(-4t/3) is exp(-4t/3) / 3, which is 0.291724 at t = 0.1.
    EXPECT_NEAR(out.pair_dpmat[16 * m + 1], std::exp(-0.4 / 3.0) / 3.0, 1e-12);
    // The blocks of the other pairs are at their estimates.
    const int m01 = pair_index(0, 1, 4);
    EXPECT_NEAR(out.pair_pmat[16 * m01 + 0], jc_p(out.dmat[1], true), 1e-12);
}

TEST(MladistfGetdp, FrequencyRules) {
    DistSettings s;
    s.model = 2;  // F81 with four states: observed frequencies
    SetUpResult r = run_getdp("mldist_dna.phy", s);
    EXPECT_EQ(r.model.smodel, 1);
    // The numerators 17, 15, 13 and 14 add up to the 59 bases counted, in the order of the state
    // codes.
    const double observed[] = {17.0 / 59, 15.0 / 59, 13.0 / 59, 14.0 / 59};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.model.freq[k], observed[k], 1e-12);
    EXPECT_EQ(r.codes[2 * 20 + 7], 3);  // "." of taxon 3 takes taxon 1's T

    // s still holds model 2 from above, so only the number of states and the table change.
    s.nchar = 20;
    s.aaRatefile = "wag.dat";
    r = run_getdp("mldist_aa.phy", s);  // model 2 with a table: the table's own frequencies
    EXPECT_EQ(r.model.smodel, 6);
    EXPECT_NEAR(r.model.freq[0], 0.0866279, 1e-5);

    s.model = 5;  // any other number reaching the table: observed frequencies
    r = run_getdp("mldist_aa.phy", s);
    EXPECT_EQ(r.model.smodel, 6);
    EXPECT_NEAR(r.model.freq[0], 3.0 / 20, 1e-12);
    EXPECT_NEAR(r.model.freq[8], 2.0 / 20, 1e-12);

    // Replacing s as a whole also clears the nchar and aaRatefile set above, which would otherwise
    // carry over to the nucleotide data.
    s = DistSettings{};  // JC: equal frequencies whatever the data
    r = run_getdp("mldist_dna.phy", s);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.model.freq[k], 0.25);
}

// The rate matrix is read row by row, the rows being the from-states:
// Q(i -> j) = pi_j is reversible with frequencies pi, its transpose is not.
TEST(MladistfGetdp, RateMatrixFileRowsAreFromStates) {
    DistSettings s;
    s.model = 7;
    // Each row sums to 0, and the product of pi with each column is 0: for the first, -0.09 + 0.02
    // + 0.03 + 0.04. No frequencies are passed in, so the set-up has to find pi from the matrix.
    const std::string q = "-0.9 0.2 0.3 0.4\n0.1 -0.8 0.3 0.4\n0.1 0.2 -0.7 0.4\n0.1 0.2 0.3 -0.6\n";
    SetUpResult r = run_getdp("mldist_dna.phy", s, &q);
    EXPECT_EQ(r.model.smodel, 3);
    const double pi[] = {0.1, 0.2, 0.3, 0.4};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.model.freq[k], pi[k], 1e-9);
}

TEST(MladistfGetdp, RateClassRules) {
    struct Case {
        const char* what;
        double alpha;
        int ncatG, nrate;
        const char* ratefile;  // null: none
        std::vector<double> rates, probs;  // empty rates: four discrete gamma classes
        double alpha_out;
    };
    const Case cases[] = {
        {"discrete gamma", 0.5, 4, 4, nullptr, {}, {}, -1.0},
        {"ratefile replaces discrete gamma", 0.5, 4, 4, "0.5 0.4\n1 0.3 1.5 0.2 2 0.1\n", {0.5, 1, 1.5, 2},
         {0.4, 0.3, 0.2, 0.1}, -1.0},
        // Probabilities and mean rate within 1e-6 of 1: decimals as people write them.
        {"ratefile of rounded thirds", -1.0, 0, 3, "1 0.333333 1 0.333333 1 0.333333", {1, 1, 1},
         {0.333333, 0.333333, 0.333333}, -1.0},
        {"ratefile without gamma", -1.0, 0, 2, "0.2 0.5 1.8 0.5", {0.2, 1.8}, {0.5, 0.5}, -1.0},
        {"continuous gamma", 0.5, 0, 1, nullptr, {1.0}, {1.0}, 0.5},
        {"no rate variation", -1.0, 0, 3, nullptr, {1.0}, {1.0}, -1.0},
        {"one gamma class", 0.5, 1, 1, nullptr, {1.0}, {1.0}, -1.0},
    };
    for (const Case& c : cases) {
        DistSettings s;
        s.alpha = c.alpha;
        s.ncatG = c.ncatG;
        s.nrate = c.nrate;
        const std::string text = c.ratefile ? c.ratefile : "";
        SetUpResult r = run_getdp("mldist_dna.phy", s, nullptr, c.ratefile ? &text : nullptr);
        EXPECT_EQ(r.model.alpha, c.alpha_out) << c.what;
        if (c.rates.empty()) {
            ASSERT_EQ(r.model.nrate(), 4) << c.what;
            double mean = 0;
            for (int k = 0; k < 4; ++k) {
                EXPECT_DOUBLE_EQ(r.model.rate_probs[k], 0.25) << c.what;
                mean += 0.25 * r.model.rates[k];
            }
            EXPECT_NEAR(mean, 1.0, 1e-9) << c.what;
            EXPECT_LT(r.model.rates[0], r.model.rates[3]) << c.what;
        } else {
            EXPECT_EQ(r.model.rates, c.rates) << c.what;
            EXPECT_EQ(r.model.rate_probs, c.probs) << c.what;
        }
    }
}

TEST(MladistfGetdp, UnusableSettingsAndFiles) {
    struct Case {
        DistSettings s;
        const char* qfile;
        const char* ratefile;
        std::string message;
    };
    const auto rate_matrix_fault = [](const std::string& what) {
        return "Qfile: " + what +
               ": a rate matrix file holds 4 rows of 4 finite rates (row i from state i), positive off the "
               "diagonal, with each diagonal entry minus the sum of the rest of its row\n";
    };
    const std::string zero_diagonal_fault = rate_matrix_fault("row 1 sums to 3, not 0");
    const auto reversibility_fault = [](const std::string& i, const std::string& j, const std::string& a,
                                        const std::string& b) {
        return "Qfile: the rates between states " + i + " and " + j + " are not reversible: pi(" + i + ") x q(" + i +
               "," + j + ") is " + a + " but pi(" + j + ") x q(" + j + "," + i + ") is " + b +
               "; the general reversible model needs pi(i) x q(i,j) = pi(j) x q(j,i) (within 0.1%) for every pair "
               "of states, q(i,j) being the rate at row i, column j and pi the frequencies of detailed balance\n";
    };
    const auto mean_rate_fault = [](const std::string& mean) {
        return "ratefile: the mean rate (the sum of probability x rate) is " + mean +
               ", not 1: every model keeps a mean rate of 1, so that lengths are substitutions per site\n";
    };
    const auto with = [](int model, double alpha, int ncatG, int nrate, int nchar = 4) {
        DistSettings s;
        s.model = model;
        s.alpha = alpha;
        s.ncatG = ncatG;
        s.nrate = nrate;
        s.nchar = nchar;
        return s;
    };
    const Case cases[] = {
        {with(1, -1, 0, 1), nullptr, nullptr, "No substitution model available\n"},
        {with(0, -1, 0, 1, 5), nullptr, nullptr, "nchar 5 is not supported: use 4 (nucleotides) or 20 (amino acids)\n"},
        {with(7, -1, 0, 1), nullptr, nullptr, "Qfile is needed by model 7\n"},
        {with(3, -1, 0, 1), nullptr, nullptr, "kappa (or ttratio) is needed by model 3\n"},
        {with(4, -1, 0, 1), nullptr, nullptr, "kappa (or ttratio) is needed by model 4\n"},
        {with(0, 0.0, 0, 1), nullptr, nullptr,
         "alpha 0 is not a gamma shape: give a positive shape, or a negative value for no gamma\n"},
        {with(0, 0.0, 0, 1), nullptr, "1 1", "alpha 0 is not a gamma shape: give a positive shape, or a negative value for no gamma\n"},
        {with(0, 0.5, 0, 1), nullptr, "1 1", "ratefile cannot be used with a continuous gamma (alpha > 0 and ncatG 0)\n"},
        {with(0, -1, 4, 1), nullptr, nullptr, "ncatG 4 needs a positive alpha (the gamma shape) or a ratefile\n"},
        {with(0, 0.5, -2, 1), nullptr, nullptr, "ncatG -2 is not a number of rate classes\n"},
        {with(0, -1, 0, 0), nullptr, "1 1", "nrate 0 is not a number of rate classes\n"},
        {with(7, -1, 0, 1), "-3 1 1 1 1 -3 1 1 1 1 -3 1 1 1 1", nullptr, "Qfile: expected 16 numbers\n"},
        {with(7, -1, 0, 1), "-3 1 1 1 1 -3 x 1 1 1 -3 1 1 1 1 -3", nullptr, "Qfile: expected 16 numbers\n"},
        {with(0, -1, 0, 3), nullptr, "1 0.5 2 0.5", "ratefile: expected 3 rate and probability pairs\n"},
        {with(0, -1, 0, 2), nullptr, "1 0.5 two 0.5", "ratefile: expected 2 rate and probability pairs\n"},
        // What a rate matrix must hold: each fault is named, then the rule.
        {with(7, -1, 0, 1), "0 1 1 1 1 0 1 1 1 1 0 1 1 1 1 0", nullptr, zero_diagonal_fault},
        {with(7, -1, 0, 1), "-1 2 -2 1 1 -3 1 1 1 1 -3 1 1 1 1 -3", nullptr,
         rate_matrix_fault("the rate at row 1, column 3 is -2, not positive")},
        {with(7, -1, 0, 1), "-3 1 1 1 0 -2 1 1 1 1 -3 1 1 1 1 -3", nullptr,
         rate_matrix_fault("the rate at row 2, column 1 is 0, not positive")},
        {with(7, -1, 0, 1), "-3 1 1 1 1 -3 1 1 1 1 nan 1 1 1 1 -3", nullptr,
         rate_matrix_fault("the number at row 3, column 3 is not finite")},
        {with(7, -1, 0, 1), "-3 1 1 1 1 -3 1 1 1 1 -3 1 1 inf 1 -3", nullptr,
         rate_matrix_fault("the number at row 4, column 2 is not finite")},
        {with(7, -1, 0, 1), "-3 1 1 1 1 -3 1 1 1 1 -3 1 1 1 1 -3.01", nullptr,
         rate_matrix_fault("row 4 sums to -0.01, not 0")},
        // Rates that are not reversible, named by the first pair of states
        // (i < j, row by row) whose detailed balance misses by more than 0.1%:
        // the detailed-balance frequencies of the first matrix are 2/7, 1/5,
        // 2/7, 2/7; of the second 1/4, 1/4, 1/5, 2/7; of the third
        // 1/4.004 and 1/(3 + 1/1.004) for states 1 and 2 (off by 0.2%).
        {with(7, -1, 0, 1), "-3 1 1 1 2 -4 1 1 1 1 -3 1 1 1 1 -3", nullptr,
         reversibility_fault("1", "2", "0.28571429", "0.4")},
        {with(7, -1, 0, 1), "-3 1 1 1 1 -3 1 1 1 1 -4 2 1 1 1 -3", nullptr,
         reversibility_fault("1", "3", "0.25", "0.2")},
        {with(7, -1, 0, 1), "-3.004 1.004 1 1 1 -3 1 1 1 1 -3 1 1 1 1 -3", nullptr,
         reversibility_fault("1", "2", "0.25074925", "0.25024925")},
        // Rate classes must be a distribution with mean rate 1.
        {with(0, -1, 0, 1), nullptr, "2 0.5", "ratefile: the probabilities sum to 0.5, not 1\n"},
        {with(0, -1, 0, 2), nullptr, "1 0.5 1 0.500002", "ratefile: the probabilities sum to 1.000002, not 1\n"},
        {with(0, -1, 0, 2), nullptr, "1e300 0.5 1 0.5", mean_rate_fault("5e+299")},
        {with(0, -1, 0, 2), nullptr, "0.5 0.5 1 0.5", mean_rate_fault("0.75")},
        {with(0, -1, 0, 2000000000), nullptr, "1 1", "nrate 2000000000 exceeds the 10000 rate classes allowed\n"},
        {with(0, 0.5, 10001, 10001), nullptr, nullptr, "ncatG 10001 exceeds the 10000 rate classes allowed\n"},
    };
    for (const Case& c : cases) {
        const std::string q = c.qfile ? c.qfile : "", rf = c.ratefile ? c.ratefile : "";
        try {
            run_getdp("mldist_dna.phy", c.s, c.qfile ? &q : nullptr, c.ratefile ? &rf : nullptr);
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A NUL byte where a number of the rate matrix or rate class file is read
// ends the reading, naming the stream it came from; one beyond the numbers
// needed is never read.
TEST(MladistfGetdp, NulByteInARateFileIsNotText) {
    using namespace std::string_literals;
    DistSettings gtr;
    gtr.model = 7;
    DistSettings classes;
    classes.model = 0;
    classes.nrate = 2;
    struct Case {
        const DistSettings& s;
        std::string qfile, ratefile;
        bool stops;
    };
    const std::string q = "-3 1 1 1 1 -3 1 1 1 1 -3 1 1 1 1 -3"s;
    const Case cases[] = {
        {gtr, "\0"s, "", true},
        {gtr, "-3 1 1 1\n1 -3\0 1 1 1 1 -3 1 1 1 1 -3"s, "", true},
        {gtr, "-3 1 1 1\n1 -3 \0"s, "", true},
        {gtr, "-3 1 1 1\n1 -3 -\0"s, "", true},
        {gtr, q + "\0"s, "", false},
        {classes, "", "\0"s, true},
        {classes, "", "0.5 0.5\n1.5\0 0.5"s, true},
        {classes, "", "0.5 0.5\n1.5 \0"s, true},
        {classes, "", "0.5 0.5 1.5 0.5\0"s, false},
    };
    for (const Case& c : cases) {
        const bool with_q = !c.qfile.empty();
        int n = 0, L = 0;
        FilePtr seq = open_alignment("mldist_dna.phy", n, L);
        FilePtr qf = with_q ? text_stream(c.qfile) : nullptr;
        FilePtr rf = with_q ? nullptr : text_stream(c.ratefile);
        SubstModel model;
        std::vector<TaxonName> names;
        std::vector<int> codes;
        try {
            mladistf_getdp(seq.get(), qf.get(), rf.get(), c.s, n, L, model, names, codes);
            EXPECT_FALSE(c.stops) << c.qfile << c.ratefile;
        } catch (const NotTextFile& e) {
            EXPECT_TRUE(c.stops) << c.qfile << c.ratefile;
            EXPECT_EQ(e.stream, with_q ? qf.get() : rf.get());
        }
    }
}

// Rounded rate matrices and the largest number of classes still pass.
TEST(MladistfGetdp, RateFilesAtTheirLimits) {
    DistSettings s;
    s.model = 7;
    // Row sums within 0.1% of the rates leaving each state.
    const std::string q = "-3.002 1 1 1\n1 -2.998 1 1\n1 1 -3 1\n1 1 1 -3\n";
    SetUpResult r = run_getdp("mldist_dna.phy", s, &q);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.model.freq[k], 0.25, 1e-9);
    // Detailed balance within 0.1%: a rate off by 0.04% (which misses by
    // 0.02%), and a reversible model (frequencies 0.1 .. 0.4) written to 7,
    // 6 and 4 significant digits.
    const std::string q_near = "-3.0004 1.0004 1 1\n1 -3 1 1\n1 1 -3 1\n1 1 1 -3\n";
    r = run_getdp("mldist_dna.phy", s, &q_near);
    EXPECT_NEAR(r.model.freq[0], 0.25, 1e-4);
    const std::string q7 =
        "-1.552801 0.06666667 0.9424778 0.5436564\n0.03333333 -0.6418759 0.04285714 0.5656854\n"
        "0.3141593 0.02857143 -0.6093974 0.2666667\n0.1359141 0.2828427 0.2 -0.6187568\n";
    r = run_getdp("mldist_dna.phy", s, &q7);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.model.freq[k], 0.1 * (k + 1), 1e-7);
    const std::string q6 =
        "-1.5528 0.0666667 0.942478 0.543656\n0.0333333 -0.641875 0.0428571 0.565685\n"
        "0.314159 0.0285714 -0.609397 0.266667\n0.135914 0.282843 0.2 -0.618757\n";
    r = run_getdp("mldist_dna.phy", s, &q6);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.model.freq[k], 0.1 * (k + 1), 1e-5);
    const std::string q4 =
        "-1.553 0.06667 0.9425 0.5437\n0.03333 -0.6419 0.04286 0.5657\n"
        "0.3142 0.02857 -0.6094 0.2667\n0.1359 0.2828 0.2 -0.6188\n";
    r = run_getdp("mldist_dna.phy", s, &q4);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.model.freq[k], 0.1 * (k + 1), 1e-3);

    s = DistSettings{};
    s.nrate = 10000;
    std::string classes;
    for (int k = 0; k < s.nrate; ++k) classes += (k % 2 ? "1.5" : "0.5") + std::string(" 0.0001\n");
    r = run_getdp("mldist_dna.phy", s, nullptr, &classes);
    EXPECT_EQ(r.model.nrate(), 10000);
    EXPECT_EQ(r.model.rates[9999], 1.5);
}

// Each pair's likelihood at its own ML distance does not depend on the gamma
// shape (the shape only re-scales time), so the composite slope in alpha is
// 0 there: the estimation must start from alpha 1 whatever was passed and
// stay there.
TEST(Mladistf, AlphaEstimationStartsFromOne) {
    DistSettings s;
    s.model = 2;
    SetUpResult r = run_getdp("mldist_dna.phy", s);
    // A copy, so that the fixed run at alpha 1 leaves r.model free for the estimating run.
    SubstModel gamma1 = r.model;
    gamma1.alpha = 1.0;
    PairData fixed, estimated;
    mladistf(gamma1, r.L, r.n, r.codes, 1, fixed);
    // A start far from 1, so the result shows whether the passed value was really ignored.
    r.model.alpha = 7.0;
    // Here 0 asks for alpha to be estimated, while the 1 above keeps it fixed. The estimate is
    // written back into r.model.
    mladistf(r.model, r.L, r.n, r.codes, 0, estimated);
    EXPECT_NEAR(r.model.alpha, 1.0, 1e-6);
    for (std::size_t k = 0; k < fixed.dmat.size(); ++k) EXPECT_NEAR(estimated.dmat[k], fixed.dmat[k], 1e-9);
}

namespace {

// Applies the settings text on top of p and returns the result. p is taken by value and handed
// back, so a test can start from its own values or, by default, from a fresh DistCtlParams.
DistCtlParams read_dist_settings(const std::string& text, DistCtlParams p = {}) {
    FilePtr f = text_stream(text);
    mladistf_paramf(f.get(), p);
    return p;
}

}  // namespace

TEST(MladistfParamf, DefaultsLeaveModelAndKappaAsGiven) {
    // The fields set here differ from the defaults expected below, so a field that was not reset
    // would show. The open seqfile stream does the same for the file members.
    DistCtlParams given;
    given.model = 7;
    given.kappa = 2.5;
    given.nchar = 20;
    given.alpha = 0.3;
    given.fix_alpha = 0;
    given.seqfile = text_stream("x");
    // Moved and not copied, since the parameters own open streams.
    const DistCtlParams p = read_dist_settings("", std::move(given));
    EXPECT_EQ(p.nchar, 4);
    EXPECT_EQ(p.model, 7);
    EXPECT_EQ(p.kappa, 2.5);
    EXPECT_EQ(p.aaRatefile, "");
    EXPECT_FALSE(p.Qfile);
    EXPECT_FALSE(p.ratefile);
    EXPECT_FALSE(p.seqfile);
    EXPECT_EQ(p.alpha, -1.0);
    EXPECT_EQ(p.ncatG, 0);
    EXPECT_EQ(p.nrate, 1);
    EXPECT_EQ(p.fix_alpha, 1);
}

TEST(MladistfParamf, ReadsItsKeysAndIgnoresTheOthers) {
    // The two files are told apart by their first characters, '3' for the alignment and 'n' for
    // the other, which is all that the fgetc checks read.
    const std::string seq = data_path("three_taxa.phy"), other = data_path("other.txt");
    // The lines mix the accepted forms: a comment line, a blank, a tab or an equals sign after the
    // key, extra words after the value, a carriage return before the line end, and keys meant for
    // other readers.
    const DistCtlParams p = read_dist_settings(
        "* distance settings\n"
        "nchar 20\n"
        "model = 6\n"
        "aaRatefile\twag.dat\n"
        "ttratio 2\n"
        "fix_alpha 0\n"
        "alpha 0.5\n"
        "ncatG 4\n"
        "nrate 3 trailing words\n"
        "ntrees 9\n"
        "probwt 0\n"
        "Qfile " + other + "\n"
        "ratefile " + other + "\r\n"
        "seqfile " + other + "\n"
        "seqfile " + seq + "\n"
        "nrate 5");  // the last line counts without its line end
    EXPECT_EQ(p.nchar, 20);
    EXPECT_EQ(p.model, 6);
    EXPECT_EQ(p.aaRatefile, "wag.dat");
    // A ttratio is kept in kappa with its sign turned, so a negative kappa stands for a ratio and
    // a positive one for kappa itself.
    EXPECT_EQ(p.kappa, -2.0);
    EXPECT_EQ(p.fix_alpha, 0);
    EXPECT_EQ(p.alpha, 0.5);
    EXPECT_EQ(p.ncatG, 4);
    EXPECT_EQ(p.nrate, 5);
    ASSERT_TRUE(p.Qfile && p.ratefile && p.seqfile);
    EXPECT_EQ(std::fgetc(p.Qfile.get()), 'n');
    EXPECT_EQ(std::fgetc(p.ratefile.get()), 'n');
    EXPECT_EQ(std::fgetc(p.seqfile.get()), '3');  // the later seqfile line wins

    // Both keys write the same field, so the later line wins whichever key it uses.
    EXPECT_EQ(read_dist_settings("ttratio 2\nkappa 3\n").kappa, 3.0);
    EXPECT_EQ(read_dist_settings("kappa 3\nttratio 2\n").kappa, -2.0);
}

TEST(MladistfParamf, AFileThatCannotBeOpenedEndsTheReading) {
    const std::pair<const char*, const char*> cases[] = {
        {"Qfile", "Qfile not available\n"},
        {"ratefile", "ratefile not available\n"},
        {"seqfile", "seqfile not available\n"},
    };
    for (auto [key, message] : cases) {
        // Declared outside the try block so that its state can still be inspected after the
        // exception.
        DistCtlParams p;
        // The nchar line comes after the failing one; had reading gone on, nchar would be 20 at
        // the end.
        FilePtr f = text_stream(std::string(key) + " /nonexistent/file\nnchar 20\n");
        try {
            mladistf_paramf(f.get(), p);
            ADD_FAILURE() << key;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_EQ(p.nchar, 4) << "lines after the failing one are not read";
    }
}

namespace {

SubstModel spectral_model(int smodel, std::vector<double> freq, std::span<const double> W, std::span<const double> eig,
                          std::vector<double> rates, std::vector<double> rate_probs, double alpha) {
    SubstModel m;
    m.smodel = smodel;
    m.nchar = static_cast<int>(freq.size());
    m.freq = std::move(freq);
    m.mpar1.assign(W.begin(), W.end());
    m.mpar2.assign(eig.begin(), eig.end());
    m.rates = std::move(rates);
    m.rate_probs = std::move(rate_probs);
    m.alpha = alpha;
    return m;
}

// A built-in table with its own frequencies, or re-derived for others (+F).
SubstModel table_model(int smodel, std::span<const double> W, std::span<const double> eig, bool plus_f,
                       std::vector<double> rates, std::vector<double> rate_probs, double alpha) {
    std::vector<double> own(20);
    makeprotfreqs(own, W, eig);
    SubstModel m = spectral_model(smodel, own, W, eig, std::move(rates), std::move(rate_probs), alpha);
    if (plus_f) {
        for (int i = 0; i < 20; ++i) m.freq[static_cast<std::size_t>(i)] = (3.0 + (i * 7) % 11) / 128.0;
        chQ_freq(20, m.mpar1, m.mpar2, m.freq, own);
    }
    return m;
}

// WAG+F on data in which W and C never occur.
SubstModel absent_states_model(std::vector<double> rates, std::vector<double> rate_probs) {
    SubstModel m = table_model(6, wagprobmat(), wageigmat(), false, std::move(rates), std::move(rate_probs), -1.0);
    const std::vector<double> own = m.freq;
    for (int i = 0; i < 20; ++i) m.freq[static_cast<std::size_t>(i)] = (i == 4 || i == 17) ? 0.0 : 1.0 / 18.0;
    chQ_freq(20, m.mpar1, m.mpar2, m.freq, own);
    return m;
}

// A reversible 4-state rate matrix (pmat layout); `proper` false breaks its
// diagonal, so that it is no rate matrix at all.
SubstModel four_state_model(bool proper, std::vector<double> rates, std::vector<double> rate_probs) {
    const double pi[4] = {0.3, 0.2, 0.2, 0.3};
    const double S[4][4] = {{0, 1, 4, 1.5}, {1, 0, 0.8, 3.5}, {4, 0.8, 0, 1.2}, {1.5, 3.5, 1.2, 0}};
    std::vector<double> Q(16, 0.0);
    for (int i = 0; i < 4; ++i) {
        double row = 0.0;
        for (int j = 0; j < 4; ++j)
            if (j != i) row += Q[static_cast<std::size_t>(i + 4 * j)] = S[i][j] * pi[j];
        Q[static_cast<std::size_t>(5 * i)] = proper ? -row : -1.3 * row;
    }
    std::vector<double> freq(4), W(16), eig(4);
    Q2frWLam(4, Q, freq, W, eig);
    return spectral_model(3, freq, W, eig, std::move(rates), std::move(rate_probs), -1.0);
}

// Joint counts of L sites drawn at distance d under the model's own classes.
std::vector<int> simulated_counts(const SubstModel& m, double d, int L, std::mt19937& gen) {
    const std::size_t nc = static_cast<std::size_t>(m.nchar), nn = nc * nc;
    std::vector<double> P(nn * m.rates.size()), dP(nn * m.rates.size()), d2P(nn * m.rates.size());
    const utreec_join pair_tree{0.0, 1.0, d, 0.0};
    transm_rate(m, 2, std::span<const utreec_join>(&pair_tree, 1), 0, P, dP, d2P);
    std::vector<double> joint(nn, 0.0);
    for (std::size_t k = 0; k < m.rates.size(); ++k)
        for (std::size_t c = 0; c < nn; ++c) joint[c] += m.rate_probs[k] * m.freq[c % nc] * P[k * nn + c];
    std::discrete_distribution<std::size_t> cell(joint.begin(), joint.end());
    std::vector<int> counts(nn, 0);
    for (int s = 0; s < L; ++s) ++counts[cell(gen)];
    return counts;
}

}  // namespace

// The search from mixture sums takes the steps of the search from the class
// blocks: the same estimate and log-likelihood to 1e-12, and the class blocks
// of the estimate left behind, on
// tables with their own and other frequencies, discrete gamma classes,
// continuous gamma, rate-file classes (one of rate 0), a reversible 4-state
// matrix, and counts from identical sequences to saturation. A matrix that
// is no rate matrix keeps the block route, bit for bit.
TEST(MlDistPair, MixtureSumsTakeTheStepsOfTheClassBlocks) {
    std::vector<double> gprobs(4), grates(4);
    DiscreteGamma(gprobs, grates, 0.5, 0.5, 4, 0);
    std::vector<double> g3probs(3), g3rates(3);
    DiscreteGamma(g3probs, g3rates, 0.8, 0.8, 3, 0);
    struct Case {
        const char* name;
        SubstModel model;
        bool bitwise;  // the block route itself
    };
    const Case cases[] = {
        {"WAG", table_model(6, wagprobmat(), wageigmat(), false, {1.0}, {1.0}, -1.0), false},
        {"WAG+F+G4", table_model(6, wagprobmat(), wageigmat(), true, grates, gprobs, -1.0), false},
        {"LG, continuous gamma", table_model(9, lgprobmat(), lgeigmat(), false, {1.0}, {1.0}, 0.4), false},
        {"JTT+F, rate file", table_model(5, jttprobmat(), jtteigmat(), true, {0.0, 0.5, 2.5}, {0.2, 0.5, 0.3}, -1.0),
         false},
        {"Dayhoff+G3", table_model(4, pamprobmat(), pameigmat(), false, g3rates, g3probs, -1.0), false},
        {"mtREV24+F", table_model(7, mtREV24probmat(), mtREV24eigmat(), true, {1.0}, {1.0}, -1.0), false},
        {"WAG+F+G4, W and C absent", absent_states_model(grates, gprobs), false},
        {"4 states +G4", four_state_model(true, grates, gprobs), false},
        {"4 states, no rate matrix", four_state_model(false, grates, gprobs), true},
    };
    const SubstModel proper4 = four_state_model(true, grates, gprobs);
    std::mt19937 gen(2024);
    for (const Case& c : cases) {
        const SubstModel& m = c.model;
        const SubstModel& sim = c.bitwise ? proper4 : m;  // the data come from a proper model
        const std::size_t nn = static_cast<std::size_t>(m.nchar * m.nchar), nb = nn * m.rates.size();
        std::vector<std::vector<int>> tables;
        for (double d : {0.0, 0.004, 0.05, 0.3, 1.5, 6.0}) tables.push_back(simulated_counts(sim, d, 400, gen));
        std::vector<int> flat(nn);  // beyond saturation: every cell alike
        for (std::size_t e = 0; e < nn; ++e) flat[e] = 1 + static_cast<int>(e % 3);
        tables.push_back(flat);
        // States that never occur have no counts.
        for (auto& counts : tables)
            for (std::size_t e = 0; e < nn; ++e)
                if (!(m.freq[e % m.nchar] > 0 && m.freq[e / m.nchar] > 0)) counts[e] = 0;
        EXPECT_EQ(mixture_route_applies(m), !c.bitwise) << c.name;
        for (const auto& counts : tables) {
            std::vector<double> P(nb), dP(nb), d2P(nb), rP(nb), rdP(nb), rd2P(nb);
            NewtonCounter counter, rcounter;
            double d = 0.1, rd = 0.1;
            const double v = mladistf_pair(m, counts, P, dP, d2P, d, counter);
            const double rv = reference::mladistf_pair(m, counts, rP, rdP, rd2P, rd, rcounter);
            EXPECT_EQ(counter.iter, 1);
            EXPECT_EQ(rcounter.iter, 1);
            if (c.bitwise) {
                ASSERT_TRUE(std::isfinite(rd));
                EXPECT_EQ(d, rd) << c.name;
                EXPECT_EQ(v, rv) << c.name;
                EXPECT_EQ(P, rP) << c.name;
                EXPECT_EQ(dP, rdP) << c.name;
                EXPECT_EQ(d2P, rd2P) << c.name;
                continue;
            }
            EXPECT_NEAR(d, rd, 1e-12 * rd) << c.name;
            EXPECT_NEAR(v, rv, 1e-12 * std::fabs(rv)) << c.name << " at " << rd;
            // The blocks left are those of the estimate itself, as the class
            // blocks make them there.
            std::vector<double> eP(nb), edP(nb), ed2P(nb);
            const utreec_join at_d{0.0, 1.0, d, 0.0};
            transm_rate(m, 2, std::span<const utreec_join>(&at_d, 1), 2, eP, edP, ed2P);
            EXPECT_EQ(P, eP) << c.name << " at " << rd;
            EXPECT_EQ(dP, edP) << c.name << " at " << rd;
            EXPECT_EQ(d2P, ed2P) << c.name << " at " << rd;
        }
    }
}

// A continuous gamma of large shape estimates the distance of no gamma, by
// the closed forms, the class blocks of a rate matrix and the mixture sums
// of a table alike: apart from the gamma effect (of order d^2 / alpha) the
// estimates differ by rounding only. Before log1p, alpha 1e12 moved the
// estimates in their fifth digit and 1e16 left every pair at its start.
TEST(MlDistPair, LargeGammaShapesEstimateTheDistanceOfNoGamma) {
    const SubstModel models[] = {jc_model(), four_state_model(true, {1.0}, {1.0}),
                                 table_model(6, wagprobmat(), wageigmat(), false, {1.0}, {1.0}, -1.0)};
    auto estimate = [](const SubstModel& m, const std::vector<int>& counts) {
        const std::size_t nb = m.rates.size() * static_cast<std::size_t>(m.nchar * m.nchar);
        std::vector<double> P(nb), dP(nb), d2P(nb);
        NewtonCounter counter;
        double dist = 0.1;
        mladistf_pair(m, counts, P, dP, d2P, dist, counter);
        return dist;
    };
    std::mt19937 gen(31);
    for (const SubstModel& plain : models) {
        for (double d : {0.05, 0.4, 1.5}) {
            const std::vector<int> counts = simulated_counts(plain, d, 500, gen);
            const double want = estimate(plain, counts);
            for (double alpha : {1e8, 1e12, 1e16, 1e20}) {
                SubstModel gamma = plain;
                gamma.alpha = alpha;
                EXPECT_NEAR(estimate(gamma, counts), want, 10.0 / alpha + 1e-12 * want)
                    << "smodel " << plain.smodel << " nchar " << plain.nchar << " d " << d << " alpha " << alpha;
            }
        }
    }
}
