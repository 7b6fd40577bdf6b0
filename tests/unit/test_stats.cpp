/*
 * Tests the numerical helpers: gamma, normal and chi-square functions with their inverses,
 * discrete gamma rates, factorials, integer powers and small sorts. Expected values come from
 * closed forms, from the standard library, or from round trips that put a quantile back through
 * its distribution function. Bad input shows in two ways: factorial and LnGamma throw
 * NumericalError, while IncompleteGamma and InverseCDFChi2 return -1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "stats.h"

using namespace skolvar;

namespace {

// Message of the NumericalError thrown by f, or "" when none is thrown.
template <class F>
std::string numerical_error_of(F f) {
    try {
        f();
    } catch (const NumericalError& e) {
        return e.what();
    }
    return "";
}

// erfc keeps its relative precision in the lower tail. At x = -8 the result is about 6e-16, which
// a subtraction from 1 could not resolve.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

TEST(Factorial, SmallValuesAndLimit) {
    EXPECT_EQ(factorial(-3), 1);
    EXPECT_EQ(factorial(0), 1);
    EXPECT_EQ(factorial(1), 1);
    EXPECT_EQ(factorial(5), 120);
    EXPECT_EQ(factorial(10), 3628800);
    EXPECT_EQ(numerical_error_of([] { factorial(11); }), "n>10 in factorial");
}

TEST(LnGamma, AgreesWithLibraryLgamma) {
    EXPECT_EQ(LnGamma(2), 0.0);  // through factorial(1)
    // This is ln(10!), the last integer argument that factorial can serve. 12 would need 11!,
    // which throws.
    EXPECT_DOUBLE_EQ(LnGamma(11), std::log(3628800.0));
    // Stirling path: non-integers, 1 (shifted to 7) and 12 (beyond the table).
    for (double x : {0.05, 0.5, 1.0, 1.5, 3.7, 6.99, 7.0, 12.0, 25.3, 200.0})
        EXPECT_NEAR(LnGamma(x), std::lgamma(x), 1e-10 * std::max(1.0, std::fabs(std::lgamma(x)))) << x;
}

TEST(LnGamma, NonPositiveIsNumericalError) {
    for (double x : {0.0, -1.0, -2.5})
        EXPECT_EQ(numerical_error_of([x] { LnGamma(x); }), "LnGamma not implemented for x<0") << x;
}

TEST(IncompleteGamma, ClosedFormsAndBadInput) {
    // x = 0 is valid and gives 0. A negative x or a shape of 0 returns -1, a value no probability
    // can have.
    EXPECT_EQ(IncompleteGamma(0, 2.0, 0.0), 0.0);
    EXPECT_EQ(IncompleteGamma(-1, 2.0, 0.0), -1.0);
    EXPECT_EQ(IncompleteGamma(1, 0.0, 0.0), -1.0);
    // P(1, x) = 1 - exp(-x); P(2, x) = 1 - (1 + x) exp(-x); P(1/2, x) = erf(sqrt x).
    // x = 1 with alpha = 1 is on the series side; larger x on the continued fraction.
    for (double x : {0.1, 1.0, 1.5, 4.0, 20.0}) {
        // The third argument is ln Gamma(alpha), supplied by the caller. It is 0 for alpha 1 and 2
        // because Gamma(1) = Gamma(2) = 1, but about 0.572 for alpha 1/2.
        EXPECT_NEAR(IncompleteGamma(x, 1, 0), 1 - std::exp(-x), 1e-9) << x;
        EXPECT_NEAR(IncompleteGamma(x, 2, 0), 1 - (1 + x) * std::exp(-x), 1e-9) << x;
        EXPECT_NEAR(IncompleteGamma(x, 0.5, std::lgamma(0.5)), std::erf(std::sqrt(x)), 1e-9) << x;
    }
}

// An infinite x makes the prefactor exp(inf - inf) NaN, so the ratio is NaN;
// the continued fraction must still end.
TEST(IncompleteGamma, InfiniteArgumentEndsAsNaN) {
    EXPECT_TRUE(std::isnan(IncompleteGamma(std::numeric_limits<double>::infinity(), 2.0, 0.0)));
}

TEST(InverseCDFNormal, QuantilesAndTails) {
    EXPECT_NEAR(InverseCDFNormal(0.975), 1.959964, 5e-4);  // AS 70 is good to about 1.5e-8 in p
    EXPECT_NEAR(InverseCDFNormal(0.025), -1.959964, 5e-4);
    EXPECT_EQ(InverseCDFNormal(0.0), -999.0);
    EXPECT_EQ(InverseCDFNormal(1.0), 999.0);
    const double mid = InverseCDFNormal(0.5);
    EXPECT_GT(mid, 0.0);
    EXPECT_LT(mid, 2e-8);
    // The allowed error scales with p, so at p = 1e-10 the round trip must agree to 1e-13. A fixed
    // bound would accept almost anything there.
    for (double p : {1e-10, 0.001, 0.2, 0.7, 0.999}) EXPECT_NEAR(normal_cdf(InverseCDFNormal(p)), p, 1e-3 * p) << p;
}

TEST(InverseCDFChi2, KnownQuantilesAndSpecialCases) {
    EXPECT_NEAR(InverseCDFChi2(0.95, 1), 3.841459, 1e-5);
    EXPECT_NEAR(InverseCDFChi2(0.95, 10), 18.307038, 1e-5);
    // df 2 is exponential with mean 2: quantile -2 ln(1 - p).
    for (double p : {0.01, 0.3, 0.5, 0.9})
        EXPECT_NEAR(InverseCDFChi2(p, 2), -2 * std::log(1 - p), 1e-6) << p;
    // Small df (the third start value) and tiny p (the first) still invert.
    for (double v : {0.1, 0.3, 1.0, 5.0}) {
        // A chi-square variable with v degrees of freedom is twice a gamma variable of shape v /
        // 2, so ch goes back in as ch / 2 and must give 0.01 again.
        const double ch = InverseCDFChi2(0.01, v);
        EXPECT_NEAR(IncompleteGamma(ch / 2, v / 2, std::lgamma(v / 2)), 0.01, 1e-6) << v;
    }
    EXPECT_EQ(InverseCDFChi2(5e-7, 3), 0.0);
    EXPECT_EQ(InverseCDFChi2(0.9999995, 3), 9999.0);
    EXPECT_EQ(InverseCDFChi2(0.5, 0), -1.0);
}

TEST(Pnorm, MatchesNormalCdf) {
    EXPECT_EQ(pnorm(3.2, 3.2, 7.0), 0.5);
    EXPECT_NEAR(pnorm(1.96, 0, 1), 0.97500210485178, 1e-14);
    // The absolute 1e-15 is needed in the far lower tail. At -8 the value is about 6e-16, and the
    // relative part alone would demand agreement to about 6e-29.
    for (double x : {-8.0, -3.0, -0.4, 0.1, 1.0, 2.5, 6.0})
        EXPECT_NEAR(pnorm(x, 0, 1), normal_cdf(x), 1e-15 + 1e-13 * normal_cdf(x)) << x;
    EXPECT_NEAR(pnorm(3.0, 1.0, 2.0), normal_cdf(1.0), 1e-14);
    // |z| >= 26.6 is exact.
    EXPECT_EQ(pnorm(-38.0, 0, 1), 0.0);
    EXPECT_EQ(pnorm(38.0, 0, 1), 1.0);
}

TEST(Pchisq, ClosedFormsAndQuantiles) {
    for (double x : {0.3, 1.0, 3.0, 9.5}) {
        EXPECT_NEAR(pchisq(x, 2), 1 - std::exp(-x / 2), 1e-14) << x;
        EXPECT_NEAR(pchisq(x, 1), 2 * pnorm(std::sqrt(x), 0, 1) - 1, 1e-14) << x;
        EXPECT_NEAR(pchisq(x, 4), 1 - (1 + x / 2) * std::exp(-x / 2), 1e-14) << x;
        // Degrees of freedom below 1 are accepted: 0 gives exactly the result for 2, and -1 the
        // result for 1.
        EXPECT_EQ(pchisq(x, 0), pchisq(x, 2)) << x;
        EXPECT_EQ(pchisq(x, -1), pchisq(x, 1)) << x;
    }
    EXPECT_NEAR(pchisq(3.841459, 1), 0.95, 1e-6);
    EXPECT_NEAR(pchisq(18.307038, 10), 0.95, 1e-6);
    for (int df = 1; df <= 7; ++df) EXPECT_EQ(pchisq(0, df), 0.0) << df;
}

TEST(Ipow, RepeatedProduct) {
    EXPECT_EQ(ipow(3.0, 4), 81.0);
    EXPECT_EQ(ipow(-2.0, 3), -8.0);
    EXPECT_EQ(ipow(5.0, 0), 1.0);
    // A negative exponent leaves the product empty, as 0 does, so the result is 1 and not 0.04.
    EXPECT_EQ(ipow(5.0, -2), 1.0);
}

TEST(DiscreteGamma, MeanMethodWorkedValues) {
    std::vector<double> f(4), r(4);
    EXPECT_EQ(DiscreteGamma(f, r, 0.5, 0.5, 4, 0), 0);
    const double expected[] = {0.0334, 0.2519, 0.8203, 2.8944};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f[i], 0.25);
        EXPECT_NEAR(r[i], expected[i], 1e-4) << i;
    }
}

TEST(DiscreteGamma, RatesAverageTheMean) {
    struct Case {
        double alpha, beta;
        int K, median;
    };
    for (const Case c : {Case{0.5, 0.5, 4, 0}, Case{2.0, 2.0, 8, 0}, Case{1.3, 0.65, 5, 0}, Case{0.2, 0.2, 3, 1},
                         Case{3.0, 1.5, 4, 1}, Case{1.0, 1.0, 2, 0}}) {
        std::vector<double> f(c.K), r(c.K);
        DiscreteGamma(f, r, c.alpha, c.beta, c.K, c.median);
        const double mean = std::accumulate(r.begin(), r.end(), 0.0) / c.K;
        // The mean must be alpha / beta for the median method too. Medians of skewed classes do
        // not average to it by themselves, so those rates have to be scaled.
        EXPECT_NEAR(mean, c.alpha / c.beta, 1e-8) << c.alpha << " " << c.K << " " << c.median;
        for (int i = 0; i < c.K; ++i) EXPECT_DOUBLE_EQ(f[i], 1.0 / c.K);
        for (int i = 1; i < c.K; ++i) EXPECT_LT(r[i - 1], r[i]);
    }
}

TEST(DiscreteGamma, SingleClassIsTheMean) {
    for (int median : {0, 1}) {
        std::vector<double> f(1), r(1);
        DiscreteGamma(f, r, 0.7, 0.35, 1, median);
        EXPECT_EQ(f[0], 1.0);
        EXPECT_NEAR(r[0], 2.0, 1e-12) << median;
    }
}

TEST(Orderings, TieRuleAndSorting) {
    struct Case {
        std::vector<double> key;
        std::vector<int> ord;
    };
    // Ties follow from swapping the smallest remaining key to the front. For keys 1, 1, 0 position
    // 2 changes places with position 0, which leaves 2, 1, 0; a stable sort would give 2, 0, 1 and
    // fail.
    const std::vector<Case> cases = {
        {{1, 1, 0}, {2, 1, 0}},
        {{0.5, 0.5}, {0, 1}},
        {{3, 1, 2}, {1, 2, 0}},
        {{}, {}},
        {{2, 2, 2, 1}, {3, 1, 2, 0}},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.key.size());
        std::vector<int> ord(n, -1);
        dorder(n, c.key, ord);
        EXPECT_EQ(ord, c.ord);
        // Truncation turns 0.5, 0.5 into 0, 0, still a tie, and the other keys are whole numbers,
        // so the integer version must give the same order.
        std::vector<int> ikey(c.key.begin(), c.key.end());
        std::vector<int> iord(n, -1);
        iorder(n, ikey, iord);
        EXPECT_EQ(iord, c.ord);
    }
    std::vector<double> key = {1, 1, 0};
    std::vector<int> ord(3);
    dorder(3, key, ord);
    EXPECT_EQ(key, (std::vector<double>{1, 1, 0}));  // keys untouched
}

TEST(Isort, AscendingPrefixOnly) {
    std::vector<int> x = {5, -1, 3, 3, 0, 9};
    isort(5, x);
    EXPECT_EQ(x, (std::vector<int>{-1, 0, 3, 3, 5, 9}));
}
