#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "model_checks.h"
#include "models.h"

using namespace skolvar;
using namespace skolvar::testing;

namespace {

constexpr double kSentinel = 12345.0;

// One closed-form model with its parameters and an independent rate matrix.
struct ClosedModel {
    // The first letters choose the formula in closed_models(): J names keep two and the others
    // three. A name with an unknown prefix would end up in the HKY branch of rate_matrix().
    std::string name;
    int n;
    std::vector<double> freq, mpar1, mpar2;
    pmat_fn plain;
    pmat_fna gamma;
    std::vector<double> Q;  // built from the textbook definition, pmat layout
};

std::vector<double> rate_matrix(int n, const std::vector<double>& freq, double mu, double K, double kappa,
                                const std::string& kind) {
    std::vector<double> Q(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) {
        double row = 0.0;
        for (int j = 0; j < n; ++j) {
            if (i == j) continue;
            double q = 0.0;
            const double PIj = (j == 0 || j == 2) ? freq[0] + freq[2] : freq[1] + freq[3];
            if (kind == "JC") q = 1.0 / (n - 1);
            else if (kind == "F81") q = mu * freq[j];
            // Nothing enters a state of frequency 0, not even from its own class.
            else if (kind == "F84") q = mu * freq[j] * (1.0 + (is_transitionf(i, j) && PIj > 0 ? K / PIj : 0.0));
            else q = mu * freq[j] * (is_transitionf(i, j) ? kappa : 1.0);
            at(Q, n, i, j) = q;
            row += q;
        }
        at(Q, n, i, i) = -row;
    }
    return Q;
}

std::vector<ClosedModel> closed_models() {
    const std::vector<double> f4 = {0.1, 0.2, 0.3, 0.4};
    std::vector<double> f20(20);
    double s = 0.0;
    for (int i = 0; i < 20; ++i) s += f20[static_cast<std::size_t>(i)] = 1.0 + (i * 7 % 11);
    for (double& f : f20) f /= s;
    const double K = 1.7, kappa = 3.2;
    std::vector<ClosedModel> m;
    m.push_back({"JC4", 4, std::vector<double>(4, 0.25), {}, {}, pJCm_gen, pJCma_gen, {}});
    m.push_back({"JC20", 20, std::vector<double>(20, 0.05), {}, {}, pJCm_gen, pJCma_gen, {}});
    m.push_back({"F81-4", 4, f4, {muF81f(4, f4.data())}, {}, pF81m_gen, pF81ma_gen, {}});
    m.push_back({"F81-20", 20, f20, {muF81f(20, f20.data())}, {}, pF81m_gen, pF81ma_gen, {}});
    m.push_back({"F84", 4, f4, {muF84f(K, f4.data())}, {K}, pF84m_gen, pF84ma_gen, {}});
    m.push_back({"HKY", 4, f4, {muHKYf(kappa, f4.data())}, {kappa}, pHKYm_gen, pHKYma_gen, {}});
    // States that never occur: one state, a whole class, one of each class.
    for (const auto& [tag, f] : std::vector<std::pair<std::string, std::vector<double>>>{
             {"noG", {0.3, 0.45, 0.0, 0.25}}, {"noAG", {0.0, 0.6, 0.0, 0.4}}, {"noAC", {0.0, 0.0, 0.55, 0.45}}}) {
        m.push_back({"F81-" + tag, 4, f, {muF81f(4, f.data())}, {}, pF81m_gen, pF81ma_gen, {}});
        m.push_back({"F84-" + tag, 4, f, {muF84f(K, f.data())}, {K}, pF84m_gen, pF84ma_gen, {}});
        m.push_back({"HKY-" + tag, 4, f, {muHKYf(kappa, f.data())}, {kappa}, pHKYm_gen, pHKYma_gen, {}});
    }
    for (auto& c : m) {
        const std::string kind = c.name.substr(0, 3) == "HKY" ? "HKY" : c.name.substr(0, c.name[0] == 'J' ? 2 : 3);
        const double mu = c.mpar1.empty() ? 0.0 : c.mpar1[0];
        const double p2 = c.mpar2.empty() ? 0.0 : c.mpar2[0];
        c.Q = rate_matrix(c.n, c.freq, mu, p2, p2, kind);
    }
    return m;
}

struct Out {
    std::vector<double> P, dP, d2P;
};

// alpha < 0: the plain version. Unrequested blocks keep the sentinel.
Out eval(const ClosedModel& c, double t, int deriv, double alpha) {
    const auto nn = static_cast<std::size_t>(c.n * c.n);
    Out o{std::vector<double>(nn, kSentinel), std::vector<double>(nn, kSentinel), std::vector<double>(nn, kSentinel)};
    // An alpha of 0 goes to the gamma function here, unlike in transm_rate, so callers pass a
    // clearly negative or positive value. JC has empty parameter vectors, so its functions must
    // not read through those pointers.
    if (alpha < 0)
        c.plain(t, c.n, c.freq.data(), c.mpar1.data(), c.mpar2.data(), deriv, o.P.data(), o.dP.data(), o.d2P.data());
    else
        c.gamma(t, c.n, c.freq.data(), c.mpar1.data(), c.mpar2.data(), deriv, alpha, o.P.data(), o.dP.data(),
                o.d2P.data());
    return o;
}

// One overwritten entry is enough to return false, so a partly written block counts as touched.
// The row sums are what show that such a block was filled completely.
bool untouched(const std::vector<double>& b) {
    for (double v : b)
        if (v != kSentinel) return false;
    return true;
}

}  // namespace

// Every model, version and derivative request: which blocks are written, row
// sums, the identity at t = 0, and the rate matrix as dP at t = 0.
TEST(ClosedModels, BlocksRowSumsAndTimeZero) {
    for (const auto& c : closed_models()) {
        for (double alpha : {-1.0, 0.7}) {
            for (int deriv = 0; deriv <= 4; ++deriv) {
                for (double t : {0.0, 0.3, 1.7}) {
                    SCOPED_TRACE(c.name + " alpha " + std::to_string(alpha) + " deriv " + std::to_string(deriv) +
                                 " t " + std::to_string(t));
                    const Out o = eval(c, t, deriv, alpha);
                    const bool gamma = alpha > 0;
                    // Requests 1 and 2 ask for derivatives in t, 3 and 4 for derivatives in alpha,
                    // and the even ones add the second derivative. The plain version has no alpha,
                    // so 3 and 4 give P alone.
                    const bool w1 = gamma ? deriv > 0 : (deriv == 1 || deriv == 2);
                    const bool w2 = gamma ? (deriv == 2 || deriv == 4) : deriv == 2;
                    EXPECT_EQ(untouched(o.dP), !w1);
                    EXPECT_EQ(untouched(o.d2P), !w2);
                    expect_rows_sum(o.P, c.n, 1.0, 1e-14, "P");
                    if (w1) expect_rows_sum(o.dP, c.n, 0.0, 1e-13, "dP");
                    if (w2) expect_rows_sum(o.d2P, c.n, 0.0, 1e-12, "d2P");
                    if (t == 0.0) {
                        for (int i = 0; i < c.n; ++i)
                            for (int j = 0; j < c.n; ++j) EXPECT_NEAR(at(o.P, c.n, i, j), i == j ? 1.0 : 0.0, 1e-15);
                        // This holds for the gamma version too, because its rates have mean 1.
                        // Requests 3 and 4 are left out since their dP is a derivative in alpha.
                        if (deriv == 1 || deriv == 2) expect_blocks_near(o.dP, c.Q, 1e-14, "dP(0) = Q");
                    }
                }
            }
        }
    }
}

// The independent rate matrices have mean rate 1, so the normalisers are right.
TEST(ClosedModels, NormalisedToMeanRateOne) {
    for (const auto& c : closed_models()) {
        double r = 0.0;
        // The mean rate weights the rate of leaving i, which is -Q(i, i), by its frequency. For
        // JC4 that is 4 * 0.25 * 1 = 1.
        for (int i = 0; i < c.n; ++i) r -= c.freq[static_cast<std::size_t>(i)] * at(c.Q, c.n, i, i);
        EXPECT_NEAR(r, 1.0, 1e-14) << c.name;
    }
}

// The plain blocks are exp(Qt), reversible, and tend to freq for large t.
TEST(ClosedModels, PlainEqualsMatrixExponential) {
    for (const auto& c : closed_models()) {
        SCOPED_TRACE(c.name);
        for (double t : {0.05, 0.8, 3.0}) {
            const Out o = eval(c, t, 0, -1.0);
            expect_blocks_near(o.P, expm(c.Q, c.n, t), 1e-12, "exp(Qt)");
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j)
                    EXPECT_NEAR(c.freq[static_cast<std::size_t>(i)] * at(o.P, c.n, i, j),
                                c.freq[static_cast<std::size_t>(j)] * at(o.P, c.n, j, i), 1e-15);
        }
        for (double alpha : {-1.0, 2.0}) {
            // The gamma version decays as a power of t, so it needs a far longer time. With
            // eigenvalue -1 and alpha 2 the term is (1 + t/2)^-2, about 1e-4 at t = 200 but 4e-12
            // at 1e6.
            const Out o = eval(c, alpha < 0 ? 200.0 : 1e6, 0, alpha);
            for (int i = 0; i < c.n; ++i)
                for (int j = 0; j < c.n; ++j) EXPECT_NEAR(at(o.P, c.n, i, j), c.freq[static_cast<std::size_t>(j)], 1e-9);
        }
    }
}

// dP and d2P agree with central differences, in t (both versions) and in
// alpha (gamma version).
TEST(ClosedModels, DerivativesMatchFiniteDifferences) {
    // The step balances two errors: truncation grows with h^2, near 1e-8, while the second
    // difference divides rounding of about 1e-16 by h^2 and also lands near 1e-8.
    const double h = 1e-4;
    for (const auto& c : closed_models()) {
        for (double alpha : {-1.0, 0.6, 3.0}) {
            SCOPED_TRACE(c.name + " alpha " + std::to_string(alpha));
            const double t = 0.45;
            const Out o = eval(c, t, 2, alpha);
            const Out up = eval(c, t + h, 0, alpha), dn = eval(c, t - h, 0, alpha);
            for (std::size_t k = 0; k < o.P.size(); ++k) {
                EXPECT_NEAR(o.dP[k], (up.P[k] - dn.P[k]) / (2 * h), 1e-7);
                EXPECT_NEAR(o.d2P[k], (up.P[k] - 2 * o.P[k] + dn.P[k]) / (h * h), 1e-5);
            }
            if (alpha < 0) continue;
            const Out oa = eval(c, t, 4, alpha);
            // alpha - h must stay positive, because eval() would switch to the plain version for a
            // negative value without notice.
            const Out ua = eval(c, t, 0, alpha + h), da = eval(c, t, 0, alpha - h);
            for (std::size_t k = 0; k < o.P.size(); ++k) {
                EXPECT_NEAR(oa.dP[k], (ua.P[k] - da.P[k]) / (2 * h), 1e-7);
                EXPECT_NEAR(oa.d2P[k], (ua.P[k] - 2 * oa.P[k] + da.P[k]) / (h * h), 1e-5);
            }
        }
    }
}

// As the shape grows the gamma version tends to the plain one, for every
// large shape: the blocks differ by the gamma effect, about (lambda t)^2 /
// (2 alpha) of each term, and beyond that only by rounding.
TEST(ClosedModels, GammaTendsToPlainForLargeAlpha) {
    for (const auto& c : closed_models()) {
        const Out p = eval(c, 0.9, 2, -1.0);
        for (double alpha : {1e8, 1e12, 1e16, 1e20}) {
            SCOPED_TRACE(c.name + " alpha " + std::to_string(alpha));
            const Out g = eval(c, 0.9, 2, alpha);
            const double tol = 10.0 / alpha + 2e-14;
            expect_blocks_near(g.P, p.P, tol, "P");
            expect_blocks_near(g.dP, p.dP, tol, "dP");
            expect_blocks_near(g.d2P, p.d2P, tol, "d2P");
        }
    }
}

// K = 0 turns F84 into F81 and kappa = 1 turns HKY85 into F81.
TEST(ClosedModels, SpecialParametersReduceToF81) {
    const std::vector<double> f = {0.35, 0.15, 0.2, 0.3};
    EXPECT_DOUBLE_EQ(muF84f(0.0, f.data()), muF81f(4, f.data()));
    EXPECT_DOUBLE_EQ(muHKYf(1.0, f.data()), muF81f(4, f.data()));
    const double mu = muF81f(4, f.data());
    for (double alpha : {-1.0, 1.3}) {
        std::vector<double> a(16), da(16), d2a(16), b(16), db(16), d2b(16), c(16), dc(16), d2c(16);
        // One mu serves the three models, because their normalisers were just shown to coincide at
        // K = 0 and kappa = 1.
        const double m1[1] = {mu}, k0[1] = {0.0}, k1[1] = {1.0};
        if (alpha < 0) {
            pF81m_gen(0.7, 4, f.data(), m1, nullptr, 2, a.data(), da.data(), d2a.data());
            pF84m_gen(0.7, 4, f.data(), m1, k0, 2, b.data(), db.data(), d2b.data());
            pHKYm_gen(0.7, 4, f.data(), m1, k1, 2, c.data(), dc.data(), d2c.data());
        } else {
            pF81ma_gen(0.7, 4, f.data(), m1, nullptr, 2, alpha, a.data(), da.data(), d2a.data());
            pF84ma_gen(0.7, 4, f.data(), m1, k0, 2, alpha, b.data(), db.data(), d2b.data());
            pHKYma_gen(0.7, 4, f.data(), m1, k1, 2, alpha, c.data(), dc.data(), d2c.data());
        }
        expect_blocks_near(b, a, 1e-15, "F84 P");
        expect_blocks_near(db, da, 1e-15, "F84 dP");
        expect_blocks_near(d2b, d2a, 1e-15, "F84 d2P");
        expect_blocks_near(c, a, 1e-15, "HKY P");
        expect_blocks_near(dc, da, 1e-15, "HKY dP");
        expect_blocks_near(d2c, d2a, 1e-15, "HKY d2P");
    }
}

TEST(ClosedModels, TransitionRatioConversions) {
    const std::vector<double> eq(4, 0.25), f = {0.1, 0.2, 0.3, 0.4};
    for (double R : {0.5, 2.0, 7.5}) {
        // With equal frequencies a state has one transition target and two transversion targets,
        // so unbiased rates give R = 0.5, which is K = 0 and kappa = 1.
        EXPECT_NEAR(tt2K(R, eq.data()), R - 0.5, 1e-14);
        EXPECT_NEAR(tt2kappa(R, eq.data()), 2 * R, 1e-14);
        EXPECT_NEAR(K2tt(tt2K(R, f.data()), f.data()), R, 1e-13);
        EXPECT_NEAR(kappa2tt(tt2kappa(R, f.data()), f.data()), R, 1e-13);
    }
    // R is the expected number of transitions per transversion at equilibrium.
    const double kappa = tt2kappa(2.0, f.data());
    // mu can be 1 because a common factor cancels in ts / tv. Transitions carry 2(0.1 * 0.3 + 0.2
    // * 0.4) = 0.22 times kappa and transversions 2 * 0.4 * 0.6 = 0.48, so R = 2 needs kappa =
    // 0.96 / 0.22, about 4.36.
    const auto Q = rate_matrix(4, f, 1.0, 0.0, kappa, "HKY");
    double ts = 0.0, tv = 0.0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (i != j) {
                (is_transitionf(i, j) ? ts : tv) += f[static_cast<std::size_t>(i)] * at(Q, 4, i, j);
            }
    EXPECT_NEAR(ts / tv, 2.0, 1e-14);
}

TEST(ClosedModels, IsTransition) {
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(is_transitionf(a, b), (a != b && (a % 2) == (b % 2)) ? 1 : 0) << a << b;
}

TEST(IntElamrt, EdgeValuesAndLimit) {
    const double lambda = -1.3, alpha = 0.8;
    double d[2];
    EXPECT_EQ(int_elamrt(0.0, lambda, alpha, 2, d), 1.0);
    EXPECT_DOUBLE_EQ(d[0], lambda);
    // This is lambda^2 times the mean squared rate (alpha + 1) / alpha, here 1.69 * 2.25 = 3.8025.
    EXPECT_DOUBLE_EQ(d[1], lambda * lambda * (alpha + 1) / alpha);
    EXPECT_EQ(int_elamrt(0.0, lambda, alpha, 4, d), 1.0);
    EXPECT_EQ(d[0], 0.0);
    EXPECT_EQ(d[1], 0.0);
    for (int deriv = 1; deriv <= 4; ++deriv) {
        // Reset for each request, so that a 0 left by the previous one cannot pass for a fresh
        // result.
        d[0] = d[1] = 9.0;
        EXPECT_EQ(int_elamrt(2.0, 0.0, alpha, deriv, d), 1.0);
        EXPECT_EQ(d[0], 0.0);
        if (deriv % 2 == 0) {
            EXPECT_EQ(d[1], 0.0);
        }
    }
    d[0] = d[1] = 9.0;
    int_elamrt(1.0, lambda, alpha, 0, d);
    EXPECT_EQ(d[0], 9.0);
    EXPECT_EQ(d[1], 9.0);
    EXPECT_NEAR(int_elamrt(1.1, lambda, 1e6, 0, d), std::exp(lambda * 1.1), 1e-6);
}

namespace {

// int_elamrt's results in extended precision, an independent reference for
// the double version: the powers of h straight from their definition, and
// the alpha derivative's g/h - ln h, which cancels to -g^2/2 for small g,
// from its Taylor series there.
struct ElamrtRef {
    long double E, dt, dt2, da, da2;
};

ElamrtRef elamrt_reference(double t, double lambda, double alpha) {
    const long double a = alpha, l = lambda;
    const long double g = -l * t / a, lnh = std::log1p(g);
    long double phi = g / (1 + g) - lnh;
    if (std::fabs(g) < 1e-3L) {
        phi = 0;
        long double gk = g;  // -sum_{k>=2} (-1)^k (k-1)/k g^k
        for (int k = 2; k <= 9; ++k) {
            gk *= g;
            phi -= (k % 2 == 0 ? 1 : -1) * gk * (k - 1) / k;
        }
    }
    ElamrtRef r;
    r.E = std::exp(-a * lnh);
    r.dt = l * std::exp(-(a + 1) * lnh);
    r.dt2 = l * l * (a + 1) / a * std::exp(-(a + 2) * lnh);
    r.da = r.E * phi;
    r.da2 = r.da * r.da / r.E + r.E * g * g / (a * (1 + g) * (1 + g));
    return r;
}

}  // namespace

// Every shape, from strong rate variation to shapes far beyond where gamma
// rates differ from none, at rounding level: E, its t derivatives and its
// alpha derivatives (which cancel to second order in lambda t / alpha), and
// the limit exp(lambda t) once the shape is large. Before log1p, alpha 1e12
// moved E by 1e-4 and alpha 1e16 gave E = 1 for every time.
TEST(IntElamrt, EveryShapeAtRoundingLevel) {
    static_assert(std::numeric_limits<long double>::digits >= 64, "the reference needs extended precision");
    // Relative error; values below the normal range of double count as 0.
    auto rel = [](double v, long double want) {
        const long double floor = std::numeric_limits<double>::min();
        return static_cast<double>(std::fabs(v - want) / std::max(std::fabs(want), floor));
    };
    for (double alpha : {0.3, 2.0, 1e3, 1e8, 1e12, 1e16, 1e20, 1e300})
        for (double lambda : {-0.2, -1.3, -4.5})
            for (double t : {1e-6, 0.05, 0.9, 3.0}) {
                SCOPED_TRACE("alpha " + std::to_string(alpha) + " lambda " + std::to_string(lambda) + " t " +
                             std::to_string(t));
                const ElamrtRef r = elamrt_reference(t, lambda, alpha);
                double d[2];
                const double E = int_elamrt(t, lambda, alpha, 2, d);
                EXPECT_LT(rel(E, r.E), 1e-14);
                EXPECT_LT(rel(d[0], r.dt), 1e-14);
                EXPECT_LT(rel(d[1], r.dt2), 1e-14);
                EXPECT_EQ(int_elamrt(t, lambda, alpha, 4, d), E);
                EXPECT_LT(rel(d[0], r.da), 4e-14);
                EXPECT_LT(rel(d[1], r.da2), 4e-14);
                if (alpha >= 1e16) {
                    // Rounding of lambda t, and the gamma effect (lambda t)^2 / (2 alpha).
                    const double x = lambda * t, limit = std::exp(x);
                    const double tol = 1e-15 * (1.0 + std::fabs(x)) + x * x / alpha;
                    EXPECT_LT(rel(E, limit), tol);
                    int_elamrt(t, lambda, alpha, 2, d);
                    EXPECT_LT(rel(d[0], lambda * limit), tol);
                    EXPECT_LT(rel(d[1], lambda * lambda * limit), tol);
                }
            }
    // Shapes up to the largest double, where g is below the normal range.
    double d[2];
    const double E = int_elamrt(1e-6, -1.3, 1e308, 2, d);
    EXPECT_DOUBLE_EQ(E, std::exp(-1.3e-6));
    EXPECT_DOUBLE_EQ(d[0], -1.3 * E);
    EXPECT_DOUBLE_EQ(d[1], 1.69 * E);
}
