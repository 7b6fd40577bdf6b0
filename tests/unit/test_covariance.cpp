/*
 * Checks the variance and covariance routines for pairwise distances against closed forms, slower
 * reference versions, simulated alignments and models that must give equal results. Many tests
 * start from a Data whose pair tables are built from chosen codes and distances, so a routine can
 * be tried without estimating anything first; the simulation and the absent-state runs call
 * mladistf instead. Codes lie taxon by taxon, with the number of states as the code of a gap.
 * Pairs run (0,1), (0,2) and so on, and a covariance is a square matrix over the pairs in that
 * order. Random inputs come from fixed seeds, and faults are compared by their full message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cov_test_util.h"
#include "covariance.h"
#include "covfile.h"
#include "eigen.h"
#include "mldist.h"
#include "model_checks.h"
#include "models.h"
#include "seqio.h"
#include "sitecov.h"
#include "treecode.h"

using namespace skolvar;

namespace {

// Equal frequencies and one class of rate 1, with the remaining fields left at the defaults of
// SubstModel. This is the case with a closed form for the change probability, which the variance
// test and the simulation rely on.
SubstModel jc4() {
    SubstModel m;
    m.freq.assign(4, 0.25);
    m.rates = {1.0};
    m.rate_probs = {1.0};
    return m;
}

// Unequal frequencies, a transition parameter of 3 and two equally likely classes. The mean rate
// is 0.5 x 0.4 + 0.5 x 1.6 = 1, so the classes do not change the scale of the distances. The
// frequencies must be set before muHKYf reads them.
SubstModel hky2() {
    SubstModel m;
    m.smodel = 8;
    m.freq = {0.1, 0.2, 0.3, 0.4};
    m.mpar1 = {muHKYf(3.0, m.freq.data())};
    m.mpar2 = {3.0};
    m.rates = {0.4, 1.6};
    m.rate_probs = {0.5, 0.5};
    return m;
}

// Pads each label with blanks to ten characters, so "Pan" is stored with seven blanks after it;
// snprintf cuts a label that does not fit the array and still ends it with a NUL. The messages
// expected further down show the labels without their padding.
std::vector<TaxonName> names_of(std::initializer_list<const char*> labels) {
    std::vector<TaxonName> v;
    for (const char* s : labels) {
        TaxonName t{};
        std::snprintf(t.data(), t.size(), "%-10s", s);
        v.push_back(t);
    }
    return v;
}

// What the distance stage leaves per pair, made here from codes and given
// distances (the blocks are taken at those distances).
using Data = testutil::CovData;

// The distances are n x n, not one per pair. Taxa are named T0, T1 and so on; a test that checks a
// message replaces these names afterwards.
Data make_data(const SubstModel& model, int n, int L, std::vector<int> codes, std::vector<double> dmat) {
    Data d;
    d.n = n;
    d.L = L;
    d.model = model;
    d.codes = std::move(codes);
    d.dmat = std::move(dmat);
    // Reads the sizes, model, codes and distances of d, so it has to come after they are set. The
    // blocks belong to this dmat: a later change of d.dmat would leave them at the old distances.
    testutil::fill_pair_tables(d);
    for (int t = 0; t < n; ++t) d.names.push_back(names_of({(std::string("T") += std::to_string(t)).c_str()})[0]);
    return d;
}

// Random codes with about one gap (code 4) in eight, and distances off a tree.
Data gappy_data(const SubstModel& model, int n, int L, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> codes(n * L);
    // The gap code 4 equals the number of states, so this helper suits four-state models; any_data
    // below serves the others.
    for (auto& c : codes) c = (rng() % 8 == 0) ? 4 : static_cast<int>(rng() % 4);
    std::vector<double> dmat(n * n, 0.0);
    std::uniform_real_distribution<double> u(0.05, 0.3);
    std::vector<double> leaf(n);
    for (auto& b : leaf) b = u(rng);
    // Taxa hang in index order along a line with steps of 0.05, each on its own leaf edge. With
    // leaf edges 0.1 and 0.2, taxa 0 and 3 are 0.1 + 0.2 + 3 x 0.05 = 0.45 apart. The diagonal
    // stays 0.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (i != j) dmat[i * n + j] = leaf[i] + leaf[j] + 0.05 * std::abs(i - j);
    return make_data(model, n, L, std::move(codes), std::move(dmat));
}

// The tolerance is rel times the largest magnitude in b, not a share of each entry, so entries
// near zero are not held to a precision that cancellation cannot give. When b is all zero the
// tolerance is 0 and a must match exactly. A size mismatch leaves this helper but not the calling
// test.
void expect_close(const std::vector<double>& a, const std::vector<double>& b, double rel) {
    ASSERT_EQ(a.size(), b.size());
    double scale = 0.0;
    for (double x : b) scale = std::max(scale, std::abs(x));
    for (std::size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], b[e], rel * scale) << e;
}

// Returns the text of an InputError, or a marker that matches no expected message, so a call that
// fails to throw shows up as a plain string mismatch. An exception of another type passes through
// and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const InputError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// JC with one class: the cell information reduces to that of the binomial
// count of differences, var = p(1-p) / (n (1 - 4p/3)^2).
TEST(PairVariance, JukesCantorClosedForm) {
    const SubstModel m = jc4();
    for (double t : {0.05, 0.3, 1.2}) {
        std::vector<double> P(16), dP(16), d2(1);
        // Two taxa joined by one record with the whole distance on one side. Derivatives are asked
        // for up to the first order, which is why d2 is a mere placeholder of one element.
        const std::array<utreec_join, 1> tc = {utreec_join{0, 1, t, 0}};
        transm_rate(m, 2, tc, 1, P, dP, d2);
        // The 16 x 10 counts add up to the 160 sites passed below, but they do not look like data
        // at distance t. The closed form uses t and 160 alone, so with expected weights the single
        // counts must not influence the variance.
        const std::vector<int> counts(16, 10);
        std::vector<double> scores(16);
        // At t = 0.3 the probability of a difference is 0.75 x (1 - exp(-0.4)) = 0.2473. The
        // variance is then 0.2473 x 0.7527 / (160 x 0.6703^2), about 0.00259.
        const double p = 0.75 * (1 - std::exp(-4 * t / 3));
        const double want = p * (1 - p) / (160 * std::pow(1 - 4 * p / 3, 2));
        EXPECT_NEAR(dpair_pr(4, 160, counts, m.rate_probs, m.freq, P, dP, scores, 1), want, 1e-12 * want);
        // Compared for exact equality: the version that also returns scores and the one that does
        // not must agree to the last bit.
        EXPECT_EQ(dpair_var(4, 160, counts, m.rate_probs, m.freq, P, dP, 1),
                  dpair_pr(4, 160, counts, m.rate_probs, m.freq, P, dP, scores, 1));
    }
}

TEST(PairVariance, PrAndVarAgreeAndZeroCells) {
    const SubstModel m = hky2();
    // Two taxa make one pair, so the whole pair tables can be passed without cutting out a block.
    const Data d = gappy_data(m, 2, 200, 3);
    std::vector<double> scores(16);
    for (int expected : {0, 1})
        EXPECT_EQ(dpair_pr(4, d.pair_sites[0], d.pair_counts, m.rate_probs, m.freq, d.pmat, d.dpmat, scores, expected),
                  dpair_var(4, d.pair_sites[0], d.pair_counts, m.rate_probs, m.freq, d.pmat, d.dpmat, expected));

    // At distance 0 the changes have probability 0: expected weights give them
    // score 0, observed weights give them a score that is not finite but, with
    // count 0, no weight. Either way the information is 4 x (1/4) = 1 per site.
    const SubstModel j = jc4();
    std::vector<double> P(16), dP(16), d2(1);
    const std::array<utreec_join, 1> tc = {utreec_join{0, 1, 0.0, 0}};
    transm_rate(j, 2, tc, 1, P, dP, d2);
    std::vector<int> counts(16, 0);
    // Cells 0, 5, 10 and 15 are the diagonal of the 4 x 4 count table: 100 sites, none of them
    // with a change.
    for (int f = 0; f < 4; ++f) counts[f * 5] = 25;
    // The variance is the inverse of the information over the sites, 1 / (100 x 1) = 0.01. It has
    // to come out the same under both weightings although their scores for cell 1, states 0 and 1,
    // differ.
    EXPECT_DOUBLE_EQ(dpair_pr(4, 100, counts, j.rate_probs, j.freq, P, dP, scores, 1), 0.01);
    EXPECT_EQ(scores[1], 0.0);
    EXPECT_DOUBLE_EQ(dpair_pr(4, 100, counts, j.rate_probs, j.freq, P, dP, scores, 0), 0.01);
    EXPECT_FALSE(std::isfinite(scores[1]));
}

TEST(PairWalk, FollowsPairOrder) {
    for (int n : {2, 3, 6}) {
        // The walk starts at (0,0), which is no pair; the first call moves it to (0,1). The first
        // argument of new_pair is the index of the last taxon, not the number of taxa.
        int i = 0, j = 0;
        for (int p = 0; p < n * (n - 1) / 2; ++p) {
            new_pair(n - 1, i, j);
            ASSERT_LT(i, j);
            EXPECT_EQ(pair_index(i, j, n), p);
        }
    }
    // The end of a row: with last taxon 4, the pair after (0,4) is (1,2), where j restarts just
    // past the new i.
    int i = 0, j = 4;
    new_pair(4, i, j);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(j, 2);
}

TEST(Covariance, TwoTaxaGiveThePairVariance) {
    const Data d = gappy_data(hky2(), 2, 150, 5);
    const auto& m = d.model;
    std::vector<double> dcov(1), scores(16);
    // The last argument picks the weights: 0 for the observed counts, 1 for the expected ones. The
    // covariance routines below must reduce to these two values, dnacov_fr to the observed one and
    // dnacov_pr to the expected one.
    const double obs = dpair_var(4, d.pair_sites[0], d.pair_counts, m.rate_probs, m.freq, d.pmat, d.dpmat, 0);
    const double exp = dpair_var(4, d.pair_sites[0], d.pair_counts, m.rate_probs, m.freq, d.pmat, d.dpmat, 1);
    dnacov_fr(4, d.L, 2, d.codes, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat, d.dpmat, dcov, d.names);
    EXPECT_DOUBLE_EQ(dcov[0], obs);
    dnacov_pr(4, d.L, 2, d.codes, d.pair_counts, d.pair_sites, m, d.dmat, d.pmat, d.dpmat, dcov, d.names);
    EXPECT_DOUBLE_EQ(dcov[0], exp);
    // The blocks of Data are at dmat, so the tree route at dmat gives the same.
    dnacov_prtree(4, d.L, 2, d.codes, d.pair_counts, d.pair_sites, m, d.dmat, dcov, d.names);
    // This route is given distances instead of blocks, so the result may differ by rounding from
    // one computed on the stored blocks.
    EXPECT_NEAR(dcov[0], exp, 1e-15 * exp);
}

// Fast and reference routes of the three pattern methods: n = 3 has only the
// three triplet arrangements, n = 5 adds quartets of every topology.
TEST(Covariance, FastRoutesMatchReferences) {
    for (int n : {3, 5}) {
        const Data d = gappy_data(hky2(), n, 120, 11 + n);
        const auto& m = d.model;
        // With n = 3 there are 3 pairs and 9 entries, with n = 5 there are 10 pairs and 100
        // entries.
        const std::size_t N = static_cast<std::size_t>(d.npairs()) * d.npairs();
        std::vector<double> fast(N), ref(N);
        dnacov_fr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat, d.dpmat, fast,
                  d.names);
        reference::dnacov_fr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat, d.dpmat,
                             ref, d.names);
        expect_close(fast, ref, 1e-12);
        dnacov_pr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, d.dmat, d.pmat, d.dpmat, fast, d.names);
        reference::dnacov_pr(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, d.dmat, d.pmat, d.dpmat, ref,
                             d.names);
        expect_close(fast, ref, 1e-12);
        dnacov_prtree(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, d.dmat, fast, d.names);
        reference::dnacov_prtree(4, d.L, n, d.codes, d.pair_counts, d.pair_sites, m, d.dmat, ref, d.names);
        expect_close(fast, ref, 1e-12);
        // Symmetry is checked to the last bit, on the matrix that the tree route left in fast. Two
        // mirrored entries computed by separate sums could differ by rounding and would fail here.
        for (int p = 0; p < d.npairs(); ++p)
            for (int q = 0; q < d.npairs(); ++q) EXPECT_EQ(fast[p * d.npairs() + q], fast[q * d.npairs() + p]);
    }
}

// Only the counts of valid sites enter the one-tree covariance, through its
// divisor: the fewest sites of any pair or pair of pairs.
TEST(Covariance, OneTreeDividesByFewestCommonSites) {
    const int n = 4, L = 60;
    std::vector<int> full(n * L);
    // For taxon t and site s this is (3s + t) mod 4, so site 0 reads 0, 1, 2, 3 down the taxa. The
    // full alignment has no gap.
    for (int e = 0; e < n * L; ++e) full[e] = (e * 7 + e / L) % 4;
    std::vector<int> gappy = full;
    for (int s = 0; s < 10; ++s) gappy[0 * L + s] = 4;        // taxon 0 misses sites 0..9
    for (int s = 10; s < 25; ++s) gappy[3 * L + s] = 4;       // taxon 3 misses sites 10..24
    const std::vector<double> D = {0, .2, .3, .4, .2, 0, .3, .4, .3, .3, 0, .3, .4, .4, .3, 0};
    // The same distances with two sets of codes: what differs between the two results comes from
    // the gaps.
    const Data a = make_data(hky2(), n, L, full, D), b = make_data(hky2(), n, L, gappy, D);
    std::vector<double> ca(36), cb(36);
    dnacov_prtree(4, L, n, a.codes, a.pair_counts, a.pair_sites, a.model, D, ca, a.names);
    dnacov_prtree(4, L, n, b.codes, b.pair_counts, b.pair_sites, b.model, D, cb, b.names);
    // The gaps of taxa 0 and 3 do not overlap, so pair (0,3) keeps 60 - 10 - 15 = 35 sites, the
    // fewest of all. That divisor applies to each entry, even to the variance of pair (1,2), which
    // shares all 60 sites; hence cb x 35 = ca x 60.
    for (int e = 0; e < 36; ++e) EXPECT_NEAR(cb[e] * (L - 25), ca[e] * L, 1e-12 * std::abs(ca[e] * L));
}

TEST(Covariance, SitelessPairsAreReported) {
    const int n = 4, L = 4;
    // Each site misses one taxon: every pair and triplet shares a site, no
    // site holds all four.
    const std::vector<int> codes = {0, 1, 2, 4, 1, 2, 4, 3, 2, 4, 3, 0, 4, 3, 0, 1};
    Data d = make_data(jc4(), n, L, codes, std::vector<double>(16, 0.3));
    // Labels of different lengths, so that the messages also show that the padding is dropped.
    d.names = names_of({"Homo", "Pan", "Gorilla", "Pongo"});
    std::vector<double> dcov(36), dvar(6);
    EXPECT_EQ(error_of([&] {
                  dnacov_prtree(4, L, n, d.codes, d.pair_counts, d.pair_sites, d.model, d.dmat, dcov, d.names);
              }),
              "no site is comparable across taxa Homo, Pan, Gorilla, Pongo\n");
    EXPECT_EQ(error_of([&] {
                  reference::dnacov_prtree(4, L, n, d.codes, d.pair_counts, d.pair_sites, d.model, d.dmat, dcov,
                                           d.names);
              }),
              "no site is comparable across taxa Homo, Pan, Gorilla, Pongo\n");

    // Taxon 0 has states at sites 0 and 1, taxon 1 at sites 2 and 3, and taxon 2 everywhere. Pair
    // (0,1) therefore shares no site while the two other pairs share two each, and the three
    // routines below must name that same pair.
    std::vector<int> none = {0, 1, 4, 4, 4, 4, 2, 3, 1, 1, 1, 1};
    Data e = make_data(jc4(), 3, L, none, std::vector<double>(9, 0.3));
    e.names = names_of({"Homo", "Pan", "Gorilla"});
    const std::string want = "taxa Homo and Pan share no comparable site\n";
    EXPECT_EQ(error_of([&] {
                  varmldistf(4, 3, e.pair_counts, e.pair_sites, e.model.rate_probs, e.model.freq, e.pmat, e.dpmat, 1,
                             dvar, e.names);
              }),
              want);
    EXPECT_EQ(error_of([&] {
                  dnacov_fr(4, L, 3, e.codes, e.pair_counts, e.pair_sites, e.model.rate_probs, e.model.freq, e.pmat,
                            e.dpmat, dcov, e.names);
              }),
              want);
    EXPECT_EQ(error_of([&] {
                  dnacov_pr(4, L, 3, e.codes, e.pair_counts, e.pair_sites, e.model, e.dmat, e.pmat, e.dpmat, dcov,
                            e.names);
              }),
              want);
}

TEST(Covariance, VarianceVectors) {
    Data d = gappy_data(hky2(), 4, 100, 21);
    const auto& m = d.model;
    std::vector<double> dvar(6), tvar(6);
    varmldistf(4, 4, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat, d.dpmat, 1, dvar, d.names);
    // The blocks of Data are at dmat, so the tree version at dmat agrees.
    varmldistf_tree(4, 4, d.pair_counts, d.pair_sites, m, d.dmat, tvar, d.names);
    for (int p = 0; p < 6; ++p) {
        EXPECT_NEAR(tvar[p], dvar[p], 1e-14 * dvar[p]);
        // A pair's block has 16 cells for each of two classes, 32 doubles, while its counts have
        // 16 entries with no class dimension. Pair 3 thus starts at 96 in the blocks and at 48 in
        // the counts.
        const std::size_t b = 32 * p;
        EXPECT_EQ(dvar[p], dpair_var(4, d.pair_sites[p], std::span<const int>(d.pair_counts).subspan(16 * p, 16),
                                     m.rate_probs, m.freq, std::span<const double>(d.pmat).subspan(b, 32),
                                     std::span<const double>(d.dpmat).subspan(b, 32), 1));
    }
}

TEST(Covariance, DispatcherModes) {
    Data d = gappy_data(hky2(), 4, 80, 31);
    const auto& m = d.model;
    const std::vector<double> dmat0 = d.dmat;
    // The value -7 marks output that was not written: an entry that still holds it after a call
    // was left alone by that mode.
    std::vector<double> dcov(36, -7.0), vec(36, -7.0), val(6, -7.0);
    auto run = [&](int mode, std::FILE* tree) {
        covmldistf(4, d.L, 4, d.codes, d.pair_counts, d.pair_sites, m, d.pmat, d.dpmat, d.d2pmat, d.dmat, mode, tree,
                   d.names, dcov, vec, val);
    };
    for (int mode : {4, 8}) {
        run(mode, nullptr);
        for (double x : dcov) EXPECT_EQ(x, -7.0);
    }
    std::vector<double> want(36);
    dnacov_fr(4, d.L, 4, d.codes, d.pair_counts, d.pair_sites, m.rate_probs, m.freq, d.pmat, d.dpmat, want, d.names);
    // Mode 6 gives the covariance of dnacov_fr without a decomposition, so the eigenvectors keep
    // their marker. Mode 0 gives the same covariance and the decomposition as well, and must leave
    // dcov readable for the check below.
    run(6, nullptr);
    EXPECT_EQ(dcov, want);
    for (double x : vec) EXPECT_EQ(x, -7.0);
    run(0, nullptr);
    EXPECT_EQ(dcov, want);
    // Eigenvalues come in descending order, and eigenvector k is column k of vec. Each is checked
    // by its definition, row r of dcov times the vector against val[k] times its entry r, with the
    // tolerance tied to the largest eigenvalue.
    for (int k = 0; k < 6; ++k) {
        if (k > 0) {
            EXPECT_GE(val[k - 1], val[k]);
        }
        for (int r = 0; r < 6; ++r) {
            double av = 0.0;
            for (int c = 0; c < 6; ++c) av += dcov[r * 6 + c] * vec[c * 6 + k];
            EXPECT_NEAR(av, val[k] * vec[r * 6 + k], 1e-12 * std::abs(val[0]));
        }
    }
    dnacov(4, d.L, 4, d.codes, m.nrate(), m.rate_probs, d.pmat, d.dpmat, d.d2pmat, want, 0);
    run(5, nullptr);
    EXPECT_EQ(dcov, want);

    // One tree from the covtree stream, with its own lengths.
    std::FILE* f = std::tmpfile();
    // One tree for each of the two calls with mode 7: the first call takes the first line and
    // leaves the stream at the second, whose T9 is not among the names and must raise an error.
    std::fputs("((T0:0.1,T1:0.2):0.05,T2:0.3,T3:0.15);\n(T0,T9,T2,T3);\n", f);
    std::rewind(f);
    // Path lengths of the first tree worked out by hand: T0 to T1 is 0.1 + 0.2 = 0.3, while T0 to
    // T2 crosses the inner edge and is 0.1 + 0.3 + 0.05 = 0.45.
    const double tl[4] = {0.1, 0.2, 0.3, 0.15};
    std::vector<double> td(16, 0.0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (i != j) td[i * 4 + j] = tl[i] + tl[j] + ((i < 2) != (j < 2) ? 0.05 : 0.0);
    dnacov_prtree(4, d.L, 4, d.codes, d.pair_counts, d.pair_sites, m, td, want, d.names);
    run(7, f);
    expect_close(dcov, want, 1e-12);
    const std::string err = error_of([&] { run(7, f); });
    // The message has to start with the name of its source, and its first newline must be its last
    // character, so it stays one line.
    EXPECT_EQ(err.rfind("covtree: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    std::fclose(f);

    // Without a stream: the neighbour-joining tree, and dmat comes back intact.
    run(1, nullptr);
    EXPECT_EQ(d.dmat, dmat0);
    for (double x : dcov) EXPECT_TRUE(std::isfinite(x));
}

TEST(CovFile, RoundTripAndSizeErrors) {
    // Ten taxa give 45 pairs, which is how the size message further down arrives at 10 taxa.
    const int npairs = 45;
    std::vector<double> dcov(npairs * npairs), back(npairs * npairs);
    std::mt19937_64 rng(1);
    for (auto& x : dcov) {
        const std::uint64_t bits = rng();
        std::memcpy(&x, &bits, 8);  // any bit pattern, NaNs included, must survive
    }
    std::FILE* f = std::tmpfile();
    write_covfile(f, "cov.bin", dcov);
    std::rewind(f);
    read_covfile(f, "cov.bin", npairs, back);
    // Bytes are compared, not values, because a NaN is unequal to itself and would fail a
    // comparison of doubles.
    EXPECT_EQ(std::memcmp(dcov.data(), back.data(), 8 * dcov.size()), 0);
    std::fclose(f);

    // One file is too short and one is 3 bytes too long: the matrix needs 8 x 2025 = 16200 bytes,
    // so 16203 must be refused too, not read with the tail ignored.
    for (std::size_t held : {std::size_t{800}, 8 * dcov.size() + 3}) {
        f = std::tmpfile();
        std::vector<unsigned char> bytes(held, 0);
        std::fwrite(bytes.data(), 1, held, f);
        std::rewind(f);
        EXPECT_EQ(error_of([&] { read_covfile(f, "cov.bin", npairs, back); }),
                  std::string("covfile cov.bin holds ") += std::to_string(held) +
                      " bytes; 8 x 45^2 = 16200 bytes are needed for 10 taxa\n");
        std::fclose(f);
    }

    // A stream opened for reading makes the write fail on any run, without a full disk or special
    // rights. The text in parentheses is the system's wording for that error.
    f = std::fopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error_of([&] { write_covfile(f, "cov.bin", dcov); }),
              "ocovfile cov.bin: cannot write the covariance matrix (Bad file descriptor)\n");
    std::fclose(f);
}

// The one-tree covariance against the scatter of the library's ML distances
// over alignments simulated on that tree under JC: ((0,1),2,(3,4)).
TEST(Covariance, OneTreeMatchesSimulation) {
    const int n = 5, L = 400, reps = 400, P = 10;
    const double b[5] = {0.1, 0.15, 0.2, 0.12, 0.08}, u = 0.07, v = 0.09;  // leaf edges; inner edges to (0,1), (3,4)
    std::vector<double> td(25, 0.0);
    // The group of a taxon around the central node: 0 for taxa 0 and 1, 1 for taxon 2, 2 for taxa
    // 3 and 4. A path between groups adds u when it leaves the first and v when it enters the
    // last, so 0 to 3 is 0.1 + 0.12 + 0.07 + 0.09 = 0.38.
    auto side = [](int t) { return t < 2 ? 0 : t == 2 ? 1 : 2; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (i != j && side(i) != side(j))
                td[i * n + j] = b[i] + b[j] + (side(i) == 0 || side(j) == 0 ? u : 0) + (side(i) == 2 || side(j) == 2 ? v : 0);
            else if (i != j)
                td[i * n + j] = b[i] + b[j];
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> state(0, 3);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    // A redraw hits the old state one time in four, so the chance of a visible change is 3/4 of
    // the redraw probability: for t = 0.1 that is 0.75 x 0.1248 = 0.0936, the Jukes-Cantor value.
    auto evolve = [&](int x, double t) {
        // JC: with probability 1 - exp(-4t/3) the state is redrawn uniformly.
        return unif(rng) < 1 - std::exp(-4 * t / 3) ? state(rng) : x;
    };
    const SubstModel m = jc4();
    // Running sums of the distances and of their products over the replicates, enough to form the
    // sample covariance at the end without storing each replicate.
    std::vector<double> sum(P, 0.0), cross(P * P, 0.0);
    std::vector<int> codes(n * L);
    for (int r = 0; r < reps; ++r) {
        for (int s = 0; s < L; ++s) {
            // The root sits at the central node. The model is reversible and starts from its equal
            // frequencies, so the place of the root does not affect the distribution of the sites.
            const int root = state(rng), U = evolve(root, u), V = evolve(root, v);
            codes[0 * L + s] = evolve(U, b[0]);
            codes[1 * L + s] = evolve(U, b[1]);
            codes[2 * L + s] = evolve(root, b[2]);
            codes[3 * L + s] = evolve(V, b[3]);
            codes[4 * L + s] = evolve(V, b[4]);
        }
        PairData pd;
        // A fresh copy for each replicate, so nothing the estimation may write into the model
        // carries over to the next one.
        SubstModel mm = m;
        mladistf(mm, L, n, codes, 1, pd);
        std::vector<double> d(P);
        for (int i = 0, p = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j, ++p) d[p] = pd.dmat[i * n + j];
        for (int p = 0; p < P; ++p) {
            sum[p] += d[p];
            for (int q = 0; q < P; ++q) cross[p * P + q] += d[p] * d[q];
        }
    }
    // The codes are those of the last replicate. They have no gaps, and the one-tree covariance
    // takes just the site counts from them, so another replicate would give the same matrix.
    const Data data = make_data(m, n, L, codes, td);
    std::vector<double> dcov(P * P);
    dnacov_prtree(4, L, n, data.codes, data.pair_counts, data.pair_sites, m, td, dcov, data.names);
    for (int p = 0; p < P; ++p)
        for (int q = 0; q < P; ++q) {
            const double emp = (cross[p * P + q] - sum[p] * sum[q] / reps) / (reps - 1);
            // For a variance, where vp, vq and c are equal, the tolerance is 4 x sqrt(2/400) +
            // 0.05 = 0.33 of the value. The test therefore catches a wrong term or factor, not a
            // small loss of precision.
            const double c = dcov[p * P + q], vp = dcov[p * P + p], vq = dcov[q * P + q];
            // Sampling sd of a covariance estimate, times 4, plus 5% for the O(1/L) bias.
            const double tol = 4 * std::sqrt((vp * vq + c * c) / reps) + 0.05 * std::sqrt(vp * vq);
            EXPECT_NEAR(emp, c, tol) << p << " " << q;
        }
}

namespace {

// Any number of states: random codes with about one gap in eight, the pair
// tables at the given distances.
Data any_data(const SubstModel& model, int n, int L, std::vector<double> dmat, unsigned seed) {
    const int a = model.nchar;
    std::mt19937 rng(seed);
    Data d;
    d.n = n;
    d.L = L;
    d.model = model;
    d.codes.resize(static_cast<std::size_t>(n) * L);
    // The gap code is the number of states of the model, 4 for nucleotides and 20 for amino acids.
    for (auto& c : d.codes) c = (rng() % 8 == 0) ? a : static_cast<int>(rng() % a);
    d.dmat = std::move(dmat);
    testutil::fill_pair_tables(d);
    for (int t = 0; t < n; ++t) d.names.push_back(names_of({(std::string("T") += std::to_string(t)).c_str()})[0]);
    return d;
}

// Path lengths of a caterpillar with the leaves in random order; with
// `zero_inner` every internal edge has length 0, so every quartet is a star
// and the four-point rule meets ties.
std::vector<double> caterpillar_dmat(int n, std::mt19937& rng, bool zero_inner) {
    std::vector<int> order(n);
    for (int t = 0; t < n; ++t) order[t] = t;
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_real_distribution<double> u(0.02, 0.4);
    std::vector<utreec_join> tc(n - 1);
    auto inner = [&] { return zero_inner ? 0.0 : u(rng); };
    tc[0] = {static_cast<double>(std::min(order[0], order[1])), static_cast<double>(std::max(order[0], order[1])),
             u(rng), u(rng)};
    // Each record adds one leaf to the node made by the record before it, n + k - 1. Leaf ids are
    // below n, so the leaf is the smaller child and comes first. In the last record the two
    // lengths form one edge through the root.
    for (int k = 1; k < n - 1; ++k) tc[k] = {static_cast<double>(order[k + 1]), static_cast<double>(n + k - 1), u(rng),
                                             inner()};
    std::vector<double> D(static_cast<std::size_t>(n) * n);
    utreec2dmat(n, tc, D);
    return D;
}

// The rates are spread evenly from 0.25 to 1.75 around a mean of 1, for K = 3 as 0.25, 1.0 and
// 1.75. A single class would get 0.25 from that formula and is set to 1 afterwards; the max keeps
// the divisor from being 0 there.
SubstModel hky_classes(int K) {
    SubstModel m = hky2();
    m.rates.clear();
    m.rate_probs.assign(K, 1.0 / K);
    for (int k = 0; k < K; ++k) m.rates.push_back(0.25 + 1.5 * k / std::max(1, K - 1));
    if (K == 1) m.rates = {1.0};
    return m;
}

// With two classes the rates are 0.5 and 1.5, mean 1. In the cases here alpha is -1 where no
// continuous gamma is wanted and positive where it is.
SubstModel wag_classes(int K, double alpha) {
    SubstModel m;
    m.smodel = 6;
    m.nchar = 20;
    m.freq.assign(20, 0.0);
    subst_model_setparam(20, 6, m.freq, {}, m.mpar1, m.mpar2);
    m.alpha = alpha;
    m.rate_probs.assign(K, 1.0 / K);
    for (int k = 0; k < K; ++k) m.rates.push_back(K == 1 ? 1.0 : 0.5 + k);
    return m;
}

// The given tree_dmat goes to the tree routes alone; dnacov_pr works at d.dmat, the distances at
// which the blocks of d were taken. The trace text tells which model, size and kind of distances a
// failed entry belongs to.
void expect_fast_matches_reference(const Data& d, const std::vector<double>& tree_dmat, const std::string& what) {
    SCOPED_TRACE(what);
    const std::size_t N = static_cast<std::size_t>(d.npairs()) * d.npairs();
    const int a = d.model.nchar;
    std::vector<double> fast(N), ref(N);
    dnacov_prtree(a, d.L, d.n, d.codes, d.pair_counts, d.pair_sites, d.model, tree_dmat, fast, d.names);
    reference::dnacov_prtree(a, d.L, d.n, d.codes, d.pair_counts, d.pair_sites, d.model, tree_dmat, ref, d.names);
    expect_close(fast, ref, 1e-12);
    dnacov_pr(a, d.L, d.n, d.codes, d.pair_counts, d.pair_sites, d.model, d.dmat, d.pmat, d.dpmat, fast, d.names);
    reference::dnacov_pr(a, d.L, d.n, d.codes, d.pair_counts, d.pair_sites, d.model, d.dmat, d.pmat, d.dpmat, ref,
                         d.names);
    expect_close(fast, ref, 1e-12);
}

}  // namespace

// The fast routes visit each set of taxa once and share its blocks among its
// pairs of pairs; on tree, star-like and non-tree distances they must still
// give the reference's numbers.
TEST(Covariance, FastRoutesMatchReferencesAcrossModels) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> noise(-0.03, 0.03);
    struct Case {
        SubstModel model;
        std::vector<int> sizes;
    };
    // Twenty states are combined with at most four taxa: a quartet has 20^4 = 160000 state
    // patterns there, against 256 with four states.
    const std::vector<Case> cases = {{hky_classes(1), {3, 4, 6, 8}},
                                     {hky_classes(3), {3, 5, 7}},
                                     {wag_classes(1, -1.0), {3, 4}},
                                     {wag_classes(2, 0.7), {4}}};
    for (const Case& c : cases)
        for (int n : c.sizes) {
            const std::string tag = "nchar " + std::to_string(c.model.nchar) + " nrate " +
                                    std::to_string(c.model.nrate()) + " n " + std::to_string(n);
            // ML-like distances: a tree's path lengths with noise.
            std::vector<double> ml = caterpillar_dmat(n, rng, false);
            // The old value is read before both mirrored entries are written, so the matrix stays
            // symmetric. Two leaf edges add up to at least 0.04 and the noise takes off at most
            // 0.03, so the distances stay positive.
            for (int i = 0; i < n; ++i)
                for (int j = i + 1; j < n; ++j) ml[i * n + j] = ml[j * n + i] = ml[i * n + j] + noise(rng);
            const Data d = any_data(c.model, n, 150, ml, rng());
            // The tree is drawn anew and is unrelated to the distances in d, so the tree route is
            // tried at path lengths that differ from those of the stored blocks.
            expect_fast_matches_reference(d, caterpillar_dmat(n, rng, false), tag + " tree");
            expect_fast_matches_reference(d, caterpillar_dmat(n, rng, true), tag + " star-like tree");
            expect_fast_matches_reference(d, ml, tag + " not a tree");
        }
}

namespace {

// What a run makes of an alignment: distances, variances (expected and
// observed weights, and at given path lengths) and the covariance of every
// method.
struct Stages {
    std::vector<double> dist, var_expected, var_observed, var_tree;
    std::vector<std::vector<double>> cov;  // modes 0, 1, 3, 5
};

// The model is taken by value because mladistf is given it to work on. The later steps use the
// tables that mladistf left in pd, so the estimated distances and their blocks belong together.
Stages run_stages(SubstModel model, int n, int L, const std::vector<int>& codes) {
    const int P = n * (n - 1) / 2;
    const int a = model.nchar;
    std::vector<TaxonName> names;
    for (int t = 0; t < n; ++t) names.push_back(names_of({(std::string("T") += std::to_string(t)).c_str()})[0]);
    PairData pd;
    mladistf(model, L, n, codes, 1, pd);
    Stages s;
    s.dist = pd.dmat;
    s.var_expected.resize(P);
    s.var_observed.resize(P);
    s.var_tree.resize(P);
    varmldistf(a, n, pd.pair_counts, pd.pair_sites, model.rate_probs, model.freq, pd.pair_pmat, pd.pair_dpmat, 1,
               s.var_expected, names);
    varmldistf(a, n, pd.pair_counts, pd.pair_sites, model.rate_probs, model.freq, pd.pair_pmat, pd.pair_dpmat, 0,
               s.var_observed, names);
    // Half as long again as the estimates, so these variances cannot be had from the stored blocks
    // and the transition probabilities are needed at new lengths.
    std::vector<double> longer = pd.dmat;
    for (double& d : longer) d *= 1.5;
    varmldistf_tree(a, n, pd.pair_counts, pd.pair_sites, model, longer, s.var_tree, names);
    // No tree stream is given, so the mode that needs a tree builds its own from the distances.
    // Each mode gets fresh output arrays, and nothing is left over from the one before.
    for (int mode : {0, 1, 3, 5}) {
        std::vector<double> dcov(P * P), vec(P * P), val(P);
        covmldistf(a, L, n, codes, pd.pair_counts, pd.pair_sites, model, pd.pair_pmat, pd.pair_dpmat,
                   pd.pair_d2pmat, pd.dmat, mode, nullptr, names, dcov, vec, val);
        s.cov.push_back(dcov);
    }
    return s;
}

// Like expect_close, with the tolerance tied to the largest wanted value, but it also insists on
// finite results and stops at the first that is not. A zero frequency used as a divisor would show
// up here.
void expect_relative(const std::vector<double>& got, const std::vector<double>& want, double rel,
                     const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double scale = 0.0;
    for (double x : want) scale = std::max(scale, std::abs(x));
    for (std::size_t e = 0; e < got.size(); ++e) {
        ASSERT_TRUE(std::isfinite(got[e])) << what << " " << e;
        EXPECT_NEAR(got[e], want[e], rel * scale) << what << " " << e;
    }
}

}  // namespace

// A state that never occurs is never entered: a run with it gives the
// distances, variances and covariances of the same model with that state
// removed, built here as a rate matrix on the occurring states from the full
// model's exchangeabilities and the observed frequencies (the full run goes
// through the +F re-derivation or the closed forms, the removed one through
// the general reversible model).
TEST(AbsentStates, RunsMatchTheModelWithoutThem) {
    std::vector<double> wagS(400), wag_own(20);
    makeprotfreqs(wag_own, wagprobmat(), wageigmat());
    for (std::size_t i = 0; i < 20; ++i)
        for (std::size_t j = 0; j < 20; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < 20; ++k) s += wagprobmat()[k * 20 + i] * wagprobmat()[k * 20 + j] * wageigmat()[k];
            // The sum s is the flow pi_i Q_ij, which is symmetric in i and j. Dividing by both
            // frequencies leaves Q_ij / pi_j, a factor that can be combined with other
            // frequencies, as the +F runs require.
            wagS[i * 20 + j] = s / (wag_own[i] * wag_own[j]);
        }
    struct Case {
        std::string name;
        int smodel, nchar;
        double param;                       // kappa or K of the closed forms
        std::vector<int> absent;
        std::vector<double> rates, probs;
        double alpha;
    };
    const std::vector<Case> cases = {
        {"WAG+F without W", 6, 20, 0, {17}, {1.0}, {1.0}, -1},
        {"WAG+F without A", 6, 20, 0, {0}, {1.0}, {1.0}, -1},
        {"WAG+F without W and C, three classes", 6, 20, 0, {4, 17}, {0.3, 1.0, 1.7}, {0.3, 0.4, 0.3}, -1},
        {"WAG+F without W, continuous gamma", 6, 20, 0, {17}, {1.0}, {1.0}, 0.8},
        {"HKY85 without G", 8, 4, 3.0, {2}, {1.0}, {1.0}, -1},
        {"HKY85 without A and G, two classes", 8, 4, 3.0, {0, 2}, {0.5, 1.5}, {0.5, 0.5}, -1},
        {"F84 without C, continuous gamma", 2, 4, 1.5, {1}, {1.0}, {1.0}, 0.6},
    };
    const int n = 5, L = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int a = c.nchar;
        // Maps the states of the reduced model to those of the full one. Without state 2 of four
        // it is {0, 1, 3}, so m = 3 and reduced state 2 stands for full state 3.
        std::vector<int> occ;
        for (int i = 0; i < a; ++i)
            if (std::find(c.absent.begin(), c.absent.end(), i) == c.absent.end()) occ.push_back(i);
        const int m = static_cast<int>(occ.size());
        // Q(i -> j) / pi_j of the full model, i != j, in full state codes.
        std::vector<double> design_pi(a, 0.0);
        for (int i : occ) design_pi[i] = c.nchar == 20 ? wag_own[i] : 0.15 + 0.1 * i;
        // Pairs of states that are not transitions get 1. For model 2 the transition factor
        // depends on the total frequency of the target's class, states 0 and 2 or states 1 and 3,
        // so pi must add up to 1 when this is called.
        auto rate_over_pi = [&](const std::vector<double>& pi, int i, int j) {
            if (c.nchar == 20) return wagS[static_cast<std::size_t>(i) * 20 + j];
            if (!is_transitionf(i, j)) return 1.0;
            return c.smodel == 8 ? c.param : 1.0 + c.param / ((j % 2 == 0) ? pi[0] + pi[2] : pi[1] + pi[3]);
        };
        // The matrix is stored by columns, Q[x + m * y] being the rate from x to y. The diagonal
        // is minus the sum of the row's other rates, so each row adds up to 0.
        auto restricted_Q = [&](const std::vector<double>& pi) {
            std::vector<double> Q(static_cast<std::size_t>(m * m), 0.0);
            for (int x = 0; x < m; ++x) {
                double row = 0.0;
                for (int y = 0; y < m; ++y)
                    if (x != y) row += Q[x + m * y] = rate_over_pi(pi, occ[x], occ[y]) * pi[occ[y]];
                Q[x + m * x] = -row;
            }
            return Q;
        };

        // Sequences on a five-taxon tree under the model without the absent
        // states, a few sites missing.
        double s = 0.0;
        for (double p : design_pi) s += p;
        // Has to precede the building of Qsim, since the class totals in rate_over_pi would
        // otherwise be too small. Without state 2 the weights 0.15, 0.25 and 0.45 become 0.176,
        // 0.294 and 0.529, and the absent state stays at 0.
        for (double& p : design_pi) p /= s;
        std::vector<double> Qsim = restricted_Q(design_pi);
        // The mean rate of change at the design frequencies. Dividing by it makes a branch length
        // the expected number of changes per site.
        double r = 0.0;
        for (int x = 0; x < m; ++x) r -= design_pi[occ[x]] * Qsim[x + m * x];
        for (double& q : Qsim) q /= r;
        std::mt19937 rng(11 + a + m);
        std::uniform_real_distribution<double> unif(0.0, 1.0);
        // Subtracts the probabilities from one uniform number until it turns negative. The last
        // state takes whatever remains, so a row that sums to slightly less than 1 through
        // rounding still gives a valid state.
        auto draw = [&](const double* p, int stride) {
            double u = unif(rng);
            for (int y = 0; y < m - 1; ++y)
                if ((u -= p[y * stride]) < 0) return y;
            return m - 1;
        };
        // One transition matrix for each edge length of the tree, looked up by the exact double.
        // An edge length used in the simulation but not listed here would make at() throw.
        std::map<double, std::vector<double>> edge_P;
        for (double t : {0.05, 0.08, 0.1, 0.15, 0.2, 0.25}) edge_P[t] = skolvar::testing::expm(Qsim, m, t);
        // The matrices are stored by columns too, so row x starts at offset x and its entries lie
        // m apart.
        auto evolve = [&](int x, double t) { return draw(edge_P.at(t).data() + x, m); };
        std::vector<double> root_pi(m);
        for (int x = 0; x < m; ++x) root_pi[x] = design_pi[occ[x]];
        std::vector<int> local(n * L);
        for (int site = 0; site < L; ++site) {
            const int root = draw(root_pi.data(), 1), U = evolve(root, 0.05), V = evolve(root, 0.08);
            const int leaf[5] = {evolve(U, 0.1), evolve(U, 0.2), evolve(root, 0.15), evolve(V, 0.1), evolve(V, 0.25)};
            // In the reduced coding a gap is m. About one state in fifteen is replaced by it, in
            // both alignments at the same places.
            for (int t = 0; t < n; ++t) local[t * L + site] = rng() % 15 == 0 ? m : leaf[t];
        }
        std::vector<int> full_codes(local.size());
        // The same alignment in full codes: without state 2 of four, reduced 2 becomes 3 and the
        // gap code goes from 3 to 4.
        for (std::size_t e = 0; e < local.size(); ++e) full_codes[e] = local[e] == m ? a : occ[local[e]];

        // The full model on the observed frequencies, as a run sets it up.
        SubstModel full;
        full.smodel = c.smodel;
        full.nchar = a;
        full.freq.assign(a, 0.0);
        char_freq(a, L, n, full_codes, full.freq);
        // The comparison depends on frequencies of exactly 0; a tiny positive value would let the
        // full model enter the absent state.
        for (int i : c.absent) ASSERT_EQ(full.freq[i], 0.0);
        const double input[1] = {c.param};
        ASSERT_EQ(subst_model_setparam(a, c.smodel, full.freq, input, full.mpar1, full.mpar2), 2);
        full.rates = c.rates;
        full.rate_probs = c.probs;
        full.alpha = c.alpha;

        SubstModel removed;
        removed.smodel = 3;
        removed.nchar = m;
        removed.freq.assign(m, 0.0);
        // Built from the observed frequencies, not the design ones used for the simulation,
        // because the full model is set up on the observed ones. Unlike Qsim it is passed on
        // unscaled.
        const std::vector<double> Qr = restricted_Q(full.freq);
        subst_model_setparam(m, 3, removed.freq, Qr, removed.mpar1, removed.mpar2);
        // The frequencies started at 0 and were filled in from the rate matrix. They must equal
        // the observed ones of the occurring states, or the two runs would compare different
        // models.
        for (int x = 0; x < m; ++x) ASSERT_NEAR(removed.freq[x], full.freq[occ[x]], 1e-15);
        removed.rates = c.rates;
        removed.rate_probs = c.probs;
        removed.alpha = c.alpha;

        // The same data under two codings, each passed with its own model. The results are per
        // pair, not per state, so they can be compared entry by entry.
        const Stages got = run_stages(full, n, L, full_codes);
        const Stages want = run_stages(removed, n, L, local);
        expect_relative(got.dist, want.dist, 1e-10, "distances");
        expect_relative(got.var_expected, want.var_expected, 1e-10, "expected variances");
        expect_relative(got.var_observed, want.var_observed, 1e-10, "observed variances");
        expect_relative(got.var_tree, want.var_tree, 1e-10, "variances at path lengths");
        // The number in the message is the position in cov, not the mode: 0, 1, 2 and 3 stand for
        // modes 0, 1, 3 and 5.
        for (std::size_t k = 0; k < got.cov.size(); ++k)
            expect_relative(got.cov[k], want.cov[k], 1e-10, "covariance method " + std::to_string(k));
    }
}
