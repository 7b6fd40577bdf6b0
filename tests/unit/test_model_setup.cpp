/*
 * Tests the path from a model choice to transition matrices. A model number and table name become
 * a numeric code, the code selects a pair of matrix functions and the parameters those functions
 * need, and transm_rate writes one block of probabilities and derivatives per rate class and
 * branch. Parameter set-up may overwrite the frequencies it is given, so it has to run before a
 * SubstModel is used, and make_model keeps that order. Expected values come from calling the
 * matrix functions directly, from closed-form scale factors, or from properties such as row sums.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model_checks.h"
#include "models.h"

using namespace skolvar;
using namespace skolvar::testing;

namespace {

// Turns the outcome of pmodel2smodel into text, so a call that fails to throw shows up as a
// mismatch against the expected message. Only InputError is caught; any other exception ends the
// test.
std::string input_error_text(int model, const std::string& name, int nchar) {
    try {
        pmodel2smodel(model, name, nchar);
    } catch (const InputError& e) {
        return e.what();
    }
    return "no error";
}

std::vector<double> uniform_freq(int n) { return std::vector<double>(static_cast<std::size_t>(n), 1.0 / n); }

// A model as the distance code would set it up.
SubstModel make_model(int smodel, int nchar, std::vector<double> freq, std::vector<double> input,
                      std::vector<double> rates, double alpha) {
    SubstModel m;
    m.smodel = smodel;
    m.nchar = nchar;
    m.freq = std::move(freq);
    // m.freq goes in by reference and may be replaced, for example by uniform or table
    // frequencies. It must be filled before this call, and the model keeps whatever the set-up
    // leaves in it.
    subst_model_setparam(nchar, smodel, m.freq, input, m.mpar1, m.mpar2);
    m.rates = rates;
    // Every class gets the same weight, so four rates would each get 0.25.
    m.rate_probs.assign(rates.size(), 1.0 / static_cast<double>(rates.size()));
    m.alpha = alpha;
    return m;
}

// Rate matrix with 2 in each off-diagonal cell and a diagonal that makes each row sum to 0. For n
// = 4 the diagonal is -6. All states are interchangeable, so the stationary frequencies are
// uniform.
std::vector<double> equal_rate_matrix(int n) {
    std::vector<double> Q(static_cast<std::size_t>(n * n), 2.0);
    for (int i = 0; i < n; ++i) at(Q, n, i, i) = -2.0 * (n - 1);
    return Q;
}

}  // namespace

TEST(ModelSelection, NumbersThenNames) {
    struct Case {
        int model;
        std::string name;
        int nchar;
        int smodel;
    };
    // Each row is number, name, state count, expected code. Number 0 wins over a name, so 0 with
    // wag.dat stays 0. With a nonzero number the name decides: 2 with wag.dat gives 6, while 2
    // without a name and with 4 states gives 1. The same number can also depend on the state
    // count: 1 is accepted for 20 and for 2 states but refused for 4 below.
    const std::vector<Case> cases = {
        {0, "", 4, 0},         {2, "", 4, 1},         {3, "", 4, 2},          {4, "", 4, 8},
        {7, "", 4, 3},         {0, "", 20, 0},        {1, "", 20, 1},         {8, "", 20, 3},
        {2, "wag.dat", 20, 6}, {0, "wag.dat", 20, 0}, {5, "dayhoff.dat", 20, 4}, {9, "jones.dat", 20, 5},
        {2, "mtREV24.dat", 20, 7}, {3, "lg.dat", 20, 9}, {1, "", 2, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(pmodel2smodel(c.model, c.name, c.nchar), c.smodel) << c.model << " " << c.name;

    // Names must match exactly: a change of case or a trailing space is enough to be refused.
    for (auto [model, name, nchar] : std::vector<std::tuple<int, std::string, int>>{
             {1, "", 4}, {5, "", 4}, {2, "", 20}, {5, "WAG.DAT", 20}, {5, "wag.dat ", 20}, {5, "mtrev24.dat", 20}})
        EXPECT_EQ(input_error_text(model, name, nchar), "No substitution model available\n") << model << name;

    // The tables hold 20 states only.
    EXPECT_EQ(input_error_text(1, "wag.dat", 4), "the amino-acid model wag.dat needs nchar 20\n");
    EXPECT_EQ(input_error_text(2, "lg.dat", 21), "the amino-acid model lg.dat needs nchar 20\n");
}

// Exactly the codes that the table names select are tables.
TEST(ModelSelection, BuiltinTableCodes) {
    // The set of table codes is built from the names themselves, so this test holds no second list
    // of numbers that could drift from pmodel2smodel.
    std::vector<int> named;
    for (const char* name : {"dayhoff.dat", "jones.dat", "wag.dat", "mtREV24.dat", "lg.dat"})
        named.push_back(pmodel2smodel(5, name, 20));
    // The range goes one step past each end of the codes 0 to 9, so out-of-range values must be
    // reported as no table.
    for (int s = -1; s <= 10; ++s)
        EXPECT_EQ(is_builtin_aa_table(s), std::find(named.begin(), named.end(), s) != named.end()) << s;
}

TEST(ModelSelection, FunctionTables) {
    // The index is the model code. Codes 3 to 7 and 9 share the general function, because a rate
    // matrix and the amino-acid tables differ only in their parameters; 8 has a closed form of its
    // own.
    const pmat_fn plain[10] = {pJCm_gen, pF81m_gen, pF84m_gen, pGTRm, pGTRm, pGTRm, pGTRm, pGTRm, pHKYm_gen, pGTRm};
    const pmat_fna gamma[10] = {pJCma_gen, pF81ma_gen, pF84ma_gen, pGTRma, pGTRma,
                                pGTRma,    pGTRma,     pGTRma,     pHKYma_gen, pGTRma};
    for (unsigned s = 0; s < 10; ++s) {
        pmat_fn f = nullptr;
        pmat_fna g = nullptr;
        EXPECT_EQ(subst_model_setpm(s, f), 0);
        EXPECT_EQ(subst_model_setpma(s, g), 0);
        EXPECT_EQ(f, plain[s]) << s;
        EXPECT_EQ(g, gamma[s]) << s;
    }
    // An unknown code must leave the pointers as they were. They start out non-null so that an
    // overwrite would be seen; the cast of -1 gives the largest unsigned value.
    for (unsigned s : {10u, static_cast<unsigned>(-1)}) {
        pmat_fn f = pJCm_gen;
        pmat_fna g = pJCma_gen;
        subst_model_setpm(s, f);
        subst_model_setpma(s, g);
        EXPECT_EQ(f, pJCm_gen);
        EXPECT_EQ(g, pJCma_gen);
    }
}

TEST(ModelSetup, ClosedFormParameters) {
    const std::vector<double> f = {0.1, 0.2, 0.3, 0.4};
    std::vector<double> freq = f, m1, m2;
    EXPECT_EQ(subst_model_setparam(4, 0, freq, {}, m1, m2), 0);
    EXPECT_EQ(freq, uniform_freq(4));
    EXPECT_TRUE(m1.empty() && m2.empty());

    // The previous call replaced freq with uniform values, so it has to be restored before the
    // next model.
    freq = f;
    EXPECT_EQ(subst_model_setparam(4, 1, freq, {}, m1, m2), 1);
    EXPECT_EQ(m1, std::vector<double>{muF81f(4, f.data())});
    EXPECT_EQ(freq, f);

    // A negative setting is a ts/tv ratio given by its magnitude and converted with the
    // frequencies; zero or a positive setting is the parameter itself. So -2 becomes tt2K(2, f)
    // for code 2, while 2 stays 2.
    struct Case {
        int smodel;
        double setting, param;
    };
    const std::vector<Case> cases = {
        {2, -2.0, tt2K(2.0, f.data())},     {2, 0.0, 0.0}, {2, 2.0, 2.0},
        {8, -2.0, tt2kappa(2.0, f.data())}, {8, 0.0, 0.0}, {8, 3.0, 3.0},
    };
    for (const auto& c : cases) {
        const double input[1] = {c.setting};
        EXPECT_EQ(subst_model_setparam(4, c.smodel, freq, input, m1, m2), 2);
        ASSERT_EQ(m1.size(), 1u);
        ASSERT_EQ(m2.size(), 1u);
        EXPECT_DOUBLE_EQ(m2[0], c.param) << c.smodel << " " << c.setting;
        // The scale factor must be computed from the converted parameter, not from the raw
        // setting, which may be negative.
        EXPECT_DOUBLE_EQ(m1[0], c.smodel == 2 ? muF84f(c.param, f.data()) : muHKYf(c.param, f.data()));
        EXPECT_EQ(freq, f);
    }
}

TEST(ModelSetup, RateMatrixReplacesFrequencies) {
    // The starting frequencies are deliberately uneven, so uniform values afterwards can only come
    // from the matrix.
    std::vector<double> freq = {0.4, 0.3, 0.2, 0.1}, m1, m2;
    EXPECT_EQ(subst_model_setparam(4, 3, freq, equal_rate_matrix(4), m1, m2), 2);
    for (double x : freq) EXPECT_NEAR(x, 0.25, 1e-15);
    ASSERT_EQ(m1.size(), 16u);
    ASSERT_EQ(m2.size(), 4u);
    EXPECT_NEAR(m2[0], 0.0, 1e-14);
    // Each state leaves at rate 6, so scaling to a mean rate of 1 turns the off-diagonal 2 into
    // 1/3. The eigenvalues are then 0 and three times -4/3, with the 0 stored first.
    EXPECT_NEAR(m2[3], -4.0 / 3.0, 1e-13);
}

// Own frequencies (freq[0] <= 0): the table and its frequencies. Observed
// frequencies: a re-derived model with the table's exchangeabilities.
TEST(ModelSetup, BuiltinTables) {
    struct Case {
        int smodel;
        std::span<const double> (*W)();
        std::span<const double> (*eig)();
    };
    const std::vector<Case> cases = {{4, pamprobmat, pameigmat},
                                     {5, jttprobmat, jtteigmat},
                                     {6, wagprobmat, wageigmat},
                                     {7, mtREV24probmat, mtREV24eigmat},
                                     {9, lgprobmat, lgeigmat}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smodel);
        const auto W = c.W();
        const auto eig = c.eig();
        std::vector<double> own(20);
        makeprotfreqs(own, W, eig);

        std::vector<double> freq(20, 0.0), m1, m2;
        freq[0] = -1.0;
        EXPECT_EQ(subst_model_setparam(20, c.smodel, freq, {}, m1, m2), 0);
        EXPECT_EQ(freq, own);
        // The four-iterator form of std::equal also fails on a length difference, so a longer or
        // shorter m1 is caught.
        EXPECT_TRUE(std::equal(W.begin(), W.end(), m1.begin(), m1.end()));
        EXPECT_TRUE(std::equal(eig.begin(), eig.end(), m2.begin(), m2.end()));

        std::vector<double> observed(20);
        // The values 1 to 5 add up to 15 and occur four times, which gives 60, so the frequencies
        // sum to 1.
        for (std::size_t i = 0; i < 20; ++i) observed[i] = (1.0 + static_cast<double>(i % 5)) / 60.0;
        freq = observed;
        EXPECT_EQ(subst_model_setparam(20, c.smodel, freq, {}, m1, m2), 2);
        EXPECT_EQ(freq, observed);
        // Same exchangeabilities S = Q(i->j)/pi_j, in proportion (the mean rate changes).
        auto S = [](const std::vector<double>& w, std::span<const double> e, const std::vector<double>& pi,
                    std::size_t i, std::size_t j) {
            // Row k of w belongs to eigenvalue e[k]. The sum rebuilds pi_i times Q(i->j), which is
            // symmetric, and dividing by both frequencies leaves the exchangeability.
            double s = 0.0;
            for (std::size_t k = 0; k < 20; ++k) s += w[k * 20 + i] * w[k * 20 + j] * e[k];
            return s / (pi[i] * pi[j]);
        };
        const std::vector<double> Wt(W.begin(), W.end());
        // The pair (1, 0) fixes the common factor between the two models; the pairs below must all
        // show the same one.
        const double ratio = S(m1, m2, observed, 1, 0) / S(Wt, eig, own, 1, 0);
        for (auto [i, j] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}, {17, 1}, {19, 9}, {13, 12}})
            EXPECT_NEAR(S(m1, m2, observed, i, j) / S(Wt, eig, own, i, j), ratio, 1e-10);
    }
    std::vector<double> freq(4, 0.25), m1, m2;
    // The set-up checks the state count itself, so a table code with 4 states is refused even when
    // pmodel2smodel was not involved.
    EXPECT_THROW(subst_model_setparam(4, 6, freq, {}, m1, m2), InputError);
}

// Observed frequencies with states that never occur: the set-up stops with one
// line where no substitution, or no change of the kind a ts/tv ratio speaks
// of, is possible among the others; otherwise it builds the model.
TEST(ModelSetup, StatesThatNeverOccur) {
    const std::string none = "the model allows no substitution among the states that occur in the alignment\n";
    const std::string no_tv =
        "ttratio cannot be met: no transversion is possible among the states that occur in the alignment; give "
        "kappa instead\n";
    const std::string no_ts =
        "ttratio cannot be met: no transition is possible among the states that occur in the alignment; give "
        "kappa instead\n";
    std::vector<double> one_aa(20, 0.0), two_aa(20, 0.0);
    one_aa[5] = 1.0;
    two_aa[3] = 0.4;
    two_aa[11] = 0.6;
    struct Case {
        int nchar, smodel;
        std::vector<double> freq;
        double setting;
        std::string error;  // empty: a model is built
    };
    // States 1 and 3 form a transition pair, states 1 and 2 a transversion pair. With states 0, 1
    // and 3 present both kinds are possible, so a ratio can be met and the model is built.
    const std::vector<Case> cases = {
        {4, 1, {1.0, 0.0, 0.0, 0.0}, 0.0, none},
        {4, 1, {0.0, 0.7, 0.0, 0.3}, 0.0, ""},
        {4, 8, {0.0, 0.7, 0.0, 0.3}, 0.0, none},    // kappa 0 and no transversion possible
        {4, 8, {0.0, 0.7, 0.0, 0.3}, 2.0, ""},
        {4, 2, {0.0, 0.7, 0.0, 0.3}, 0.0, ""},      // F84 with K 0 is F81
        {4, 8, {0.0, 0.7, 0.0, 0.3}, -2.0, no_tv},
        {4, 2, {0.0, 0.7, 0.0, 0.3}, -2.0, no_tv},
        {4, 8, {0.0, 0.7, 0.3, 0.0}, -2.0, no_ts},  // G and C: a transversion only
        {4, 2, {0.0, 0.7, 0.3, 0.0}, -2.0, no_ts},
        {4, 8, {0.5, 0.2, 0.0, 0.3}, -2.0, ""},
        {4, 2, {0.5, 0.2, 0.0, 0.3}, -2.0, ""},
        {20, 6, one_aa, 0.0, none},
        {20, 9, two_aa, 0.0, ""},
    };
    for (const auto& c : cases) {
        // The code and setting alone do not tell the rows apart, so two of the frequencies are
        // added to the trace.
        SCOPED_TRACE(std::to_string(c.smodel) + " " + std::to_string(c.setting) + " " + std::to_string(c.freq[0]) +
                     " " + std::to_string(c.freq[2]));
        std::vector<double> freq = c.freq, m1, m2;
        const double input[1] = {c.setting};
        // Stays empty when nothing is thrown, which matches the empty error text of the rows that
        // build a model.
        std::string error;
        try {
            subst_model_setparam(c.nchar, c.smodel, freq, input, m1, m2);
        } catch (const InputError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) continue;
        EXPECT_EQ(freq, c.freq);
        // Zero frequencies can lead to a division by zero, which would leave infinities or NaN in
        // the parameters without any exception.
        for (double v : m1) EXPECT_TRUE(std::isfinite(v));
        for (double v : m2) EXPECT_TRUE(std::isfinite(v));
    }
}

// Only a negative first frequency (or none at all) asks for a table's own
// frequencies; observed ones without state 0 give the +F form like any other.
TEST(ModelSetup, ObservedFrequenciesWithoutStateZeroStayObserved) {
    std::vector<double> observed(20);
    for (std::size_t i = 1; i < 20; ++i) observed[i] = 1.0 / 19.0;
    std::vector<double> freq = observed, m1, m2;
    EXPECT_EQ(subst_model_setparam(20, 6, freq, {}, m1, m2), 2);
    EXPECT_EQ(freq, observed);
    // Element 0 of each eigenvector row belongs to the state that does not occur, and must be
    // exactly 0.
    for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(m1[k * 20], 0.0);

    // The first frequency is 0 here as well, but now all the others are too, so the table's own
    // frequencies are taken instead.
    freq.assign(20, 0.0);
    EXPECT_EQ(subst_model_setparam(20, 6, freq, {}, m1, m2), 0);
    std::vector<double> own(20);
    makeprotfreqs(own, wagprobmat(), wageigmat());
    EXPECT_EQ(freq, own);
}

// Blocks by class and node, with the branch-length scaling of derivatives.
TEST(TransmRate, TwoTaxonTreeThreeClasses) {
    const std::vector<double> f = {0.1, 0.2, 0.3, 0.4};
    const std::vector<double> rates = {0.5, 1.0, 2.0};
    // A two-taxon tree has one branch, of length 0.3. The second length is NaN, so using it would
    // spoil the results visibly.
    const std::vector<utreec_join> tc = {{0, 1, 0.3, std::numeric_limits<double>::quiet_NaN()}};
    for (double alpha : {-1.0, 0.8}) {
        const SubstModel m = make_model(8, 4, f, {2.5}, rates, alpha);
        // Three classes times one branch times 16 cells.
        std::vector<double> P(48), dP(48), d2P(48);
        transm_rate(m, 2, tc, 2, P, dP, d2P);
        for (std::size_t k = 0; k < 3; ++k) {
            std::vector<double> p(16), d(16), d2(16);
            const double t = 0.3 * rates[k];
            if (alpha < 0) pHKYm_gen(t, 4, f.data(), m.mpar1.data(), m.mpar2.data(), 2, p.data(), d.data(), d2.data());
            else pHKYma_gen(t, 4, f.data(), m.mpar1.data(), m.mpar2.data(), 2, alpha, p.data(), d.data(), d2.data());
            for (std::size_t q = 0; q < 16; ++q) {
                EXPECT_EQ(P[k * 16 + q], p[q]);
                // The matrix function differentiates by the scaled length t = 0.3 * rate, but the
                // caller wants derivatives by the branch length. The chain rule gives a factor of
                // rate for the first and rate squared for the second, so 2 and 4 for the class
                // with rate 2.
                EXPECT_DOUBLE_EQ(dP[k * 16 + q], rates[k] * d[q]);
                EXPECT_DOUBLE_EQ(d2P[k * 16 + q], rates[k] * rates[k] * d2[q]);
            }
        }
    }
}

// Quartet: blocks 0..4 per class, node 4 from the root's bl0, the root's
// second length never read; deriv 3/4 alpha derivatives are not rescaled.
TEST(TransmRate, QuartetAndAlphaDerivatives) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<utreec_join> tc = {{0, 1, 0.1, 0.2}, {2, 3, 0.3, 0.4}, {4, 5, 0.05, nan}};
    // Branch lengths by node number, which is also the block order within a class: the two joins
    // supply nodes 0 to 3 and the root supplies node 4.
    const double len[5] = {0.1, 0.2, 0.3, 0.4, 0.05};
    const std::vector<double> rates = {0.7, 1.9};
    const SubstModel m = make_model(0, 4, uniform_freq(4), {}, rates, 1.5);
    for (int deriv : {0, 3, 4}) {
        // Two classes times five branches times 16 cells. The fill value -7 also goes into the
        // expected arrays below, so a derivative that pJCma leaves unwritten for a given deriv
        // must be left unwritten here too.
        std::vector<double> P(160, -7.0), dP(160, -7.0), d2P(160, -7.0);
        transm_rate(m, 4, tc, deriv, P, dP, d2P);
        for (std::size_t k = 0; k < 2; ++k)
            for (std::size_t c = 0; c < 5; ++c) {
                std::vector<double> p(16), d(16, -7.0), d2(16, -7.0);
                pJCma(len[c] * rates[k], 4, nullptr, deriv, 1.5, p.data(), d.data(), d2.data());
                // Nodes run fastest and classes slowest: node 2 of class 1 starts at (2 + 5) * 16
                // = 112.
                const std::size_t off = (c + 5 * k) * 16;
                for (std::size_t q = 0; q < 16; ++q) {
                    EXPECT_EQ(P[off + q], p[q]);
                    EXPECT_EQ(dP[off + q], d[q]);
                    EXPECT_EQ(d2P[off + q], d2[q]);
                }
            }
    }
    // Plain version with an alpha request: P only.
    const SubstModel plain = make_model(0, 4, uniform_freq(4), {}, rates, -1.0);
    std::vector<double> P(160), dP(160, -7.0), d2P(160, -7.0);
    transm_rate(plain, 4, tc, 4, P, dP, d2P);
    for (std::size_t q = 0; q < 160; ++q) {
        EXPECT_EQ(dP[q], -7.0);
        EXPECT_EQ(d2P[q], -7.0);
    }
}

// alpha exactly 0 uses the plain functions, so every block is written.
TEST(TransmRate, ZeroAlphaUsesPlainFunctions) {
    const std::vector<utreec_join> tc = {{0, 1, 0.4, 0.0}};
    SubstModel m = make_model(1, 4, {0.1, 0.2, 0.3, 0.4}, {}, {1.0, 3.0}, 0.0);
    // dP0 starts at -7 and dP1 at 0, so a derivative cell that neither call writes would make the
    // comparison fail.
    std::vector<double> P0(32), dP0(32, -7.0), P1(32), dP1(32);
    // With deriv 1 no second derivatives are written, so a span of one element is enough, and it
    // must keep its value.
    double dummy = 0.0;
    transm_rate(m, 2, tc, 1, P0, dP0, std::span<double>(&dummy, 1));
    // Only alpha changes; the parameters from the set-up do not depend on it and can be reused.
    m.alpha = -1.0;
    transm_rate(m, 2, tc, 1, P1, dP1, std::span<double>(&dummy, 1));
    EXPECT_EQ(P0, P1);
    EXPECT_EQ(dP0, dP1);
    EXPECT_EQ(dummy, 0.0);
}

// Every model reachable through the set-up gives stochastic blocks with
// derivative rows summing to 0, plain and gamma.
TEST(TransmRate, AllModelsGiveStochasticBlocks) {
    const std::vector<utreec_join> tc = {{0, 1, 0.1, 0.2}, {2, 3, 0.3, 0.4}, {4, 5, 0.25, 0.0}};
    struct Case {
        int smodel, nchar;
        std::vector<double> input;
    };
    std::vector<double> f20(20);
    // The values 1 to 4 add up to 10 and occur five times, which gives 50, so these frequencies
    // also sum to 1.
    for (std::size_t i = 0; i < 20; ++i) f20[i] = (1.0 + static_cast<double>(i % 4)) / 50.0;
    // The input follows the sign rule of the set-up: -2 for code 2 is a ts/tv ratio, 2 for code 8
    // is kappa itself. Code 3 needs a full rate matrix of matching size.
    const std::vector<Case> cases = {{0, 4, {}},  {1, 4, {}}, {2, 4, {-2.0}}, {8, 4, {2.0}},
                                     {3, 4, equal_rate_matrix(4)}, {0, 20, {}}, {1, 20, {}},
                                     {3, 20, equal_rate_matrix(20)}, {4, 20, {}}, {5, 20, {}},
                                     {6, 20, {}}, {7, 20, {}}, {9, 20, {}}};
    for (const auto& c : cases) {
        for (double alpha : {-1.0, 0.9}) {
            SCOPED_TRACE(std::to_string(c.smodel) + " " + std::to_string(c.nchar) + " " + std::to_string(alpha));
            const std::vector<double> freq = c.nchar == 4 ? std::vector<double>{0.1, 0.2, 0.3, 0.4} : f20;
            const SubstModel m = make_model(c.smodel, c.nchar, freq, c.input, {0.5, 1.5}, alpha);
            const std::size_t nn = static_cast<std::size_t>(c.nchar * c.nchar);
            // Two classes times five branches give ten blocks of nchar * nchar cells.
            std::vector<double> P(10 * nn), dP(10 * nn), d2P(10 * nn);
            transm_rate(m, 4, tc, 2, P, dP, d2P);
            for (std::size_t b = 0; b < 10; ++b) {
                const auto first = static_cast<std::ptrdiff_t>(b * nn), last = first + static_cast<std::ptrdiff_t>(nn);
                // Each row of P sums to 1 at every branch length, so the rows of its derivatives
                // must sum to 0. The tolerance widens with the order of the derivative, as larger
                // terms cancel there.
                expect_rows_sum({P.begin() + first, P.begin() + last}, c.nchar, 1.0, 1e-12, "P");
                expect_rows_sum({dP.begin() + first, dP.begin() + last}, c.nchar, 0.0, 1e-11, "dP");
                expect_rows_sum({d2P.begin() + first, d2P.begin() + last}, c.nchar, 0.0, 1e-10, "d2P");
            }
        }
    }
}
