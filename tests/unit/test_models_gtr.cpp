#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model_checks.h"
#include "models.h"

using namespace skolvar;
using namespace skolvar::testing;

namespace {

// Eigenvector k is stored in W[k*n + i] and its eigenvalue in eig[k]. P(i, j) is the sum over k of
// e^(eig[k] t) W[k*n + i] W[k*n + j], divided by freq[i], so the three vectors must be changed
// together.
struct Rep {
    std::vector<double> freq, W, eig;
};

Rep from_rate_matrix(const std::vector<double>& Q, int n) {
    const auto N = static_cast<std::size_t>(n);
    Rep r{std::vector<double>(N), std::vector<double>(N * N), std::vector<double>(N)};
    // Q may have any overall scale; the system that comes back has mean rate 1.
    Q2frWLam(n, Q, r.freq, r.W, r.eig);
    return r;
}

// A random reversible rate matrix S(i,j) pi_j (pmat layout), not normalised.
std::vector<double> random_rate_matrix(int n, std::mt19937& gen, std::vector<double>& pi) {
    // The lower bound of 0.2 keeps frequencies and rates well above 0, so all states stay
    // connected and there is a single zero eigenvalue.
    std::uniform_real_distribution<double> u(0.2, 2.0);
    const auto N = static_cast<std::size_t>(n);
    pi.assign(N, 0.0);
    double s = 0.0;
    // Draws and adds in one step. gen is shared by reference, so an extra draw here would change
    // the matrices that follow.
    for (double& p : pi) s += p = u(gen);
    for (double& p : pi) p /= s;
    std::vector<double> S(N * N);
    // S is filled symmetrically and its diagonal stays 0, unused. The symmetry gives pi_i Q(i->j)
    // = pi_j Q(j->i), which makes Q reversible.
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < i; ++j) S[i * N + j] = S[j * N + i] = u(gen);
    std::vector<double> Q(N * N, 0.0);
    for (int i = 0; i < n; ++i) {
        double row = 0.0;
        for (int j = 0; j < n; ++j)
            if (i != j) row += at(Q, n, i, j) = S[static_cast<std::size_t>(i) * N + static_cast<std::size_t>(j)] * pi[static_cast<std::size_t>(j)];
        at(Q, n, i, i) = -row;
    }
    return Q;
}

// A negative alpha selects the plain function. The derivative buffers start at 0 and are copied
// out whatever deriv is, so a caller who asks for dP without a matching request gets zeros and no
// error.
std::vector<double> block(const Rep& r, int n, double t, int deriv, double alpha, std::vector<double>* dP = nullptr,
                          std::vector<double>* d2P = nullptr) {
    const auto nn = static_cast<std::size_t>(n * n);
    std::vector<double> P(nn), a(nn), b(nn);
    if (alpha < 0) pGTRm(t, n, r.freq.data(), r.W.data(), r.eig.data(), deriv, P.data(), a.data(), b.data());
    else pGTRma(t, n, r.freq.data(), r.W.data(), r.eig.data(), deriv, alpha, P.data(), a.data(), b.data());
    if (dP) *dP = a;
    if (d2P) *d2P = b;
    return P;
}

// Exchangeability S(i,j) implied by a representation: Q(i -> j) / pi_j.
double exchangeability(std::span<const double> W, std::span<const double> eig, std::span<const double> pi, int i,
                       int j) {
    double s = 0.0;
    // The stride is fixed, so this serves 20 states only. The sum is pi_i Q(i->j), which the two
    // divisions turn into S.
    for (std::size_t k = 0; k < 20; ++k) s += W[k * 20 + static_cast<std::size_t>(i)] * W[k * 20 + static_cast<std::size_t>(j)] * eig[k];
    return s / (pi[static_cast<std::size_t>(i)] * pi[static_cast<std::size_t>(j)]);
}

}  // namespace

// All rates equal: uniform frequencies, eigenvalues 0 and -n/(n-1), and the
// Jukes-Cantor blocks; a rescaled matrix gives the same model.
TEST(GTRModel, EqualRatesGiveJukesCantor) {
    for (int n : {4, 20}) {
        const auto N = static_cast<std::size_t>(n);
        std::vector<double> Q(N * N, 1.0);
        for (int i = 0; i < n; ++i) at(Q, n, i, i) = -(n - 1.0);
        const Rep r = from_rate_matrix(Q, n);
        for (double f : r.freq) EXPECT_NEAR(f, 1.0 / n, 1e-15);
        EXPECT_NEAR(r.eig[0], 0.0, 1e-14);
        // For n = 4 the leaving rate is 3, so scaling makes the off-diagonal rates 1/3 and the
        // repeated eigenvalue -4/3; for n = 20 it is -20/19.
        for (std::size_t k = 1; k < N; ++k) EXPECT_NEAR(r.eig[k], -n / (n - 1.0), 1e-13);
        for (double t : {0.1, 1.0}) {
            std::vector<double> jc(N * N), d1(N * N), d2(N * N), dP, d2P;
            pJCm(t, n, nullptr, 2, jc.data(), d1.data(), d2.data());
            const auto P = block(r, n, t, 2, -1.0, &dP, &d2P);
            expect_blocks_near(P, jc, 1e-13, "P");
            expect_blocks_near(dP, d1, 1e-13, "dP");
            expect_blocks_near(d2P, d2, 1e-13, "d2P");
        }
    }
}

// Random reversible matrices: detailed-balance frequencies, stationary
// eigenvalue first, blocks equal to exp(Q t / mean rate), scale invariance.
TEST(GTRModel, RandomReversibleMatrices) {
    std::mt19937 gen(99);
    for (int n : {3, 4, 7, 20}) {
        SCOPED_TRACE(n);
        std::vector<double> pi;
        const auto Q = random_rate_matrix(n, gen, pi);
        const Rep r = from_rate_matrix(Q, n);
        expect_blocks_near(r.freq, pi, 1e-14, "freq");
        EXPECT_NEAR(r.eig[0], 0.0, 1e-13);
        for (int k = 1; k < n; ++k) EXPECT_LT(r.eig[static_cast<std::size_t>(k)], 0.0);
        double rate = 0.0;
        // expm has to run on the model's time scale, so the raw matrix is divided by its mean
        // rate, the pi-weighted sum of the leaving rates.
        for (int i = 0; i < n; ++i) rate -= pi[static_cast<std::size_t>(i)] * at(Q, n, i, i);
        std::vector<double> Qn = Q;
        for (double& q : Qn) q /= rate;
        for (double t : {0.0, 0.2, 1.5}) {
            std::vector<double> dP;
            const auto P = block(r, n, t, 1, -1.0, &dP);
            expect_blocks_near(P, expm(Qn, n, t), 1e-12, "exp(Qt)");
            expect_rows_sum(dP, n, 0.0, 1e-12, "dP");
            if (t == 0.0) expect_blocks_near(dP, Qn, 1e-12, "dP(0) = Q");
        }
        std::vector<double> Q3 = Q;
        for (double& q : Q3) q *= 3.7;
        const Rep r3 = from_rate_matrix(Q3, n);
        expect_blocks_near(r3.freq, r.freq, 1e-14, "scaled freq");
        expect_blocks_near(r3.eig, r.eig, 1e-12, "scaled eig");
        expect_blocks_near(block(r3, n, 0.6, 0, -1.0), block(r, n, 0.6, 0, -1.0), 1e-12, "scaled P");
    }
}

// Derivatives against central differences (t for both versions, alpha for the
// gamma version); untouched blocks.
TEST(GTRModel, DerivativesAndGammaLimit) {
    std::mt19937 gen(5);
    std::vector<double> pi;
    const int n = 5;
    const Rep r = from_rate_matrix(random_rate_matrix(n, gen, pi), n);
    const double h = 1e-4, t = 0.7;
    for (double alpha : {-1.0, 0.5, 2.5}) {
        SCOPED_TRACE(alpha);
        std::vector<double> dP, d2P;
        const auto P = block(r, n, t, 2, alpha, &dP, &d2P);
        const auto up = block(r, n, t + h, 0, alpha), dn = block(r, n, t - h, 0, alpha);
        for (std::size_t k = 0; k < P.size(); ++k) {
            EXPECT_NEAR(dP[k], (up[k] - dn[k]) / (2 * h), 1e-7);
            EXPECT_NEAR(d2P[k], (up[k] - 2 * P[k] + dn[k]) / (h * h), 1e-5);
        }
        if (alpha < 0) continue;
        const auto Pa = block(r, n, t, 4, alpha, &dP, &d2P);
        const auto ua = block(r, n, t, 0, alpha + h), da = block(r, n, t, 0, alpha - h);
        for (std::size_t k = 0; k < P.size(); ++k) {
            EXPECT_NEAR(dP[k], (ua[k] - da[k]) / (2 * h), 1e-7);
            EXPECT_NEAR(d2P[k], (ua[k] - 2 * Pa[k] + da[k]) / (h * h), 1e-5);
        }
    }
    // Requests a version does not serve leave the blocks untouched.
    const auto nn = static_cast<std::size_t>(n * n);
    for (int deriv : {0, 3, 4}) {
        std::vector<double> P(nn), dP(nn, 7.0), d2P(nn, 7.0);
        pGTRm(t, n, r.freq.data(), r.W.data(), r.eig.data(), deriv, P.data(), dP.data(), d2P.data());
        EXPECT_TRUE(std::all_of(dP.begin(), dP.end(), [](double v) { return v == 7.0; })) << deriv;
        EXPECT_TRUE(std::all_of(d2P.begin(), d2P.end(), [](double v) { return v == 7.0; })) << deriv;
    }
    for (int deriv : {0, 1, 3}) {
        std::vector<double> P(nn), dP(nn, 7.0), d2P(nn, 7.0);
        pGTRma(t, n, r.freq.data(), r.W.data(), r.eig.data(), deriv, 1.0, P.data(), dP.data(), d2P.data());
        EXPECT_EQ(std::all_of(dP.begin(), dP.end(), [](double v) { return v == 7.0; }), deriv == 0) << deriv;
        EXPECT_TRUE(std::all_of(d2P.begin(), d2P.end(), [](double v) { return v == 7.0; })) << deriv;
    }
}

// As the shape grows the gamma blocks tend to the plain ones, for every large
// shape, through the spectral sums and through their vectorised form: they
// differ by the gamma effect, about (lambda t)^2 / (2 alpha) of each term,
// and beyond that only by rounding (the stationary term is 1 either way).
TEST(GTRModel, GammaTendsToPlainForLargeAlpha) {
    std::mt19937 gen(5);
    std::vector<double> pi;
    std::vector<std::pair<int, Rep>> reps;
    reps.emplace_back(5, from_rate_matrix(random_rate_matrix(5, gen, pi), 5));
    Rep wag{std::vector<double>(20), {wagprobmat().begin(), wagprobmat().end()},
            {wageigmat().begin(), wageigmat().end()}};
    makeprotfreqs(wag.freq, wag.W, wag.eig);
    reps.emplace_back(20, wag);
    const double t = 0.7;
    for (const auto& [n, r] : reps) {
        const auto nn = static_cast<std::size_t>(n * n);
        std::vector<double> dPp, d2Pp;
        const auto Pp = block(r, n, t, 2, -1.0, &dPp, &d2Pp);
        std::vector<double> Pv(nn), dPv(nn), d2Pv(nn);
        pGTRm_vec(t, n, r.freq.data(), r.W.data(), r.eig.data(), 2, Pv.data(), dPv.data(), d2Pv.data());
        for (double alpha : {1e8, 1e12, 1e16, 1e20}) {
            SCOPED_TRACE("n " + std::to_string(n) + " alpha " + std::to_string(alpha));
            const double tol = 10.0 / alpha + 2e-14;
            std::vector<double> dPg, d2Pg;
            const auto Pg = block(r, n, t, 2, alpha, &dPg, &d2Pg);
            expect_blocks_near(Pg, Pp, tol, "P");
            expect_blocks_near(dPg, dPp, tol, "dP");
            expect_blocks_near(d2Pg, d2Pp, tol, "d2P");
            std::vector<double> Pgv(nn), dPgv(nn), d2Pgv(nn);
            pGTRma_vec(t, n, r.freq.data(), r.W.data(), r.eig.data(), 2, alpha, Pgv.data(), dPgv.data(), d2Pgv.data());
            expect_blocks_near(Pgv, Pv, tol, "vectorised P");
            expect_blocks_near(dPgv, dPv, tol, "vectorised dP");
            expect_blocks_near(d2Pgv, d2Pv, tol, "vectorised d2P");
        }
    }
}

// +F: new frequencies keep the exchangeabilities; own frequencies change
// nothing.
TEST(GTRModel, ChangeOfFrequencies) {
    std::mt19937 gen(17);
    const int n = 6;
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> pi;
    const auto Q = random_rate_matrix(n, gen, pi);
    const Rep r = from_rate_matrix(Q, n);

    Rep same = r;
    // chQ_freq takes the new frequencies before the old ones and rewrites W and eig in place.
    chQ_freq(n, same.W, same.eig, r.freq, r.freq);
    expect_blocks_near(block(same, n, 0.8, 0, -1.0), block(r, n, 0.8, 0, -1.0), 1e-13, "own freq");

    std::vector<double> pi_new = {0.3, 0.05, 0.1, 0.2, 0.15, 0.2};
    Rep changed = r;
    chQ_freq(n, changed.W, changed.eig, pi_new, r.freq);
    // chQ_freq updates W and eig but not this field. Without the assignment block() would still
    // divide by the old frequencies.
    changed.freq = pi_new;
    // Independent route: rebuild the rate matrix from S = Q(i->j)/pi_j.
    std::vector<double> Qnew(N * N, 0.0);
    for (int i = 0; i < n; ++i) {
        double row = 0.0;
        // Dividing by the old pi_j recovers S, and multiplying by the new one gives the new rate.
        // The mean rate may move away from 1, because from_rate_matrix() normalises again.
        for (int j = 0; j < n; ++j)
            if (i != j) row += at(Qnew, n, i, j) = at(Q, n, i, j) / pi[static_cast<std::size_t>(j)] * pi_new[static_cast<std::size_t>(j)];
        at(Qnew, n, i, i) = -row;
    }
    const Rep direct = from_rate_matrix(Qnew, n);
    expect_blocks_near(direct.freq, pi_new, 1e-14, "detailed balance");
    expect_blocks_near(changed.eig, direct.eig, 1e-13, "eig");
    for (double t : {0.3, 2.0})
        expect_blocks_near(block(changed, n, t, 0, -1.0), block(direct, n, t, 0, -1.0), 1e-13, "P");
}

// +F with states of frequency 0: among the states that occur the blocks are
// those of the rate matrix restricted to them, S(i,j) pi_j at mean rate 1;
// nothing enters an absent state, whose own row is the identity. The
// eigenvalues are the restricted model's and the absent states' exit rates.
TEST(GTRModel, AbsentStatesFollowTheRestrictedModel) {
    std::mt19937 gen(31);
    const int n = 6;
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> pi;
    const auto Q = random_rate_matrix(n, gen, pi);
    const Rep r = from_rate_matrix(Q, n);
    const std::vector<std::vector<double>> cases = {
        {0.3, 0.0, 0.1, 0.2, 0.15, 0.25},  // one state absent
        {0.0, 0.35, 0.1, 0.0, 0.3, 0.25},  // state 0 and another
        {0.0, 0.0, 0.0, 0.6, 0.0, 0.4},    // two states left
    };
    for (const auto& pi_new : cases) {
        std::vector<int> occ, pos(N);  // pos: place among the occurring states, m if absent
        for (int i = 0; i < n; ++i)
            if (pi_new[static_cast<std::size_t>(i)] > 0) occ.push_back(i);
        const int m = static_cast<int>(occ.size());
        for (int i = 0; i < n; ++i)
            pos[static_cast<std::size_t>(i)] = static_cast<int>(std::find(occ.begin(), occ.end(), i) - occ.begin());
        SCOPED_TRACE(m);
        Rep plusF = r;
        chQ_freq(n, plusF.W, plusF.eig, pi_new, r.freq);
        plusF.freq = pi_new;

        // The restricted model, built from the exchangeabilities Q(i->j)/pi_j.
        auto S = [&](int i, int j) { return at(Q, n, i, j) / pi[static_cast<std::size_t>(j)]; };
        std::vector<double> Qr(static_cast<std::size_t>(m * m), 0.0);
        double rate = 0.0;
        for (int a = 0; a < m; ++a) {
            double row = 0.0;
            for (int b = 0; b < m; ++b)
                if (a != b) row += at(Qr, m, a, b) = S(occ[a], occ[b]) * pi_new[static_cast<std::size_t>(occ[b])];
            at(Qr, m, a, a) = -row;
            rate += pi_new[static_cast<std::size_t>(occ[a])] * row;
        }
        for (double& q : Qr) q /= rate;

        std::vector<double> want_eig = from_rate_matrix(Qr, m).eig;
        for (int a = 0; a < n; ++a) {
            if (pi_new[static_cast<std::size_t>(a)] > 0) continue;
            double q = 0.0;
            for (int j : occ) q += S(a, j) * pi_new[static_cast<std::size_t>(j)];
            want_eig.push_back(-q / rate);
            for (std::size_t k = 0; k < N; ++k) EXPECT_EQ(plusF.W[k * N + static_cast<std::size_t>(a)], 0.0);
        }
        std::sort(want_eig.rbegin(), want_eig.rend());
        expect_blocks_near(plusF.eig, want_eig, 1e-12, "eig");

        // Entries among occurring states against the restricted model's; the
        // others exactly 0, but for the absent state's own diagonal.
        auto check = [&](const std::vector<double>& got, const std::vector<double>& want, double absent_diag) {
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    const int a = pos[static_cast<std::size_t>(i)], b = pos[static_cast<std::size_t>(j)];
                    if (a == m) EXPECT_EQ(at(got, n, i, j), i == j ? absent_diag : 0.0) << i << " " << j;
                    else if (b == m) EXPECT_EQ(at(got, n, i, j), 0.0) << i << " " << j;
                    else EXPECT_NEAR(at(got, n, i, j), at(want, m, a, b), 1e-12) << i << " " << j;
                }
        };
        for (double t : {0.0, 0.4, 2.5}) {
            std::vector<double> dP, d2P;
            const auto P = block(plusF, n, t, 2, -1.0, &dP, &d2P);
            const auto E = expm(Qr, m, t);
            const auto dE = matmul(Qr, E, m);
            check(P, E, 1.0);
            check(dP, dE, 0.0);
            check(d2P, matmul(Qr, dE, m), 0.0);
        }
        // Under continuous gamma rates, against the restricted model's own blocks.
        const Rep restricted = from_rate_matrix(Qr, m);
        for (int deriv : {2, 4}) {
            std::vector<double> dP, d2P, rdP, rd2P;
            const auto P = block(plusF, n, 0.7, deriv, 0.5, &dP, &d2P);
            check(P, block(restricted, m, 0.7, deriv, 0.5, &rdP, &rd2P), 1.0);
            check(dP, rdP, 0.0);
            check(d2P, rd2P, 0.0);
        }
    }
}

TEST(GTRModel, NegativeEntriesAreRepaired) {
    // 3 states; row 1 holds a negative entry, rows 0 and 2 do not (row 2 does
    // not even sum to 1 and must stay bit for bit).
    std::vector<double> P = {0.5, -0.1, 0.3, 0.25, 0.6, 0.3, 0.25, 0.6, 0.3};
    const std::vector<double> before = P;
    // Entries are stored by column, so row 1 is P[1], P[4], P[7] = -0.1, 0.6, 0.6. The negative
    // entry becomes 0 and the others are divided by their sum 1.2, giving 0.5 each.
    rmnegtrans(3, P.data());
    EXPECT_EQ(P[0], before[0]);
    EXPECT_EQ(P[3], before[3]);
    EXPECT_EQ(P[6], before[6]);
    EXPECT_EQ(P[2], before[2]);
    EXPECT_EQ(P[5], before[5]);
    EXPECT_EQ(P[8], before[8]);
    EXPECT_EQ(P[1], 0.0);
    EXPECT_DOUBLE_EQ(P[4], 0.5);
    EXPECT_DOUBLE_EQ(P[7], 0.5);

    std::vector<double> v = {0.2, 9, -0.5, 9, 0.6, 9};
    // With stride 2 the vector is 0.2, -0.5, 0.6. The positive entries sum to 0.8, hence 0.25 and
    // 0.75, and the 9s are padding that the call must skip.
    rmnegpv(3, v.data(), 2);
    EXPECT_DOUBLE_EQ(v[0], 0.25);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_DOUBLE_EQ(v[4], 0.75);
    EXPECT_EQ(v[1], 9.0);
}

TEST(GTRModel, ProteinFrequenciesTakeTheEigenvalueNearestZero) {
    // A table that keeps its stationary eigenvalue, slightly off 0 and with a
    // negative row, at index 2.
    std::vector<double> W(400, 0.5), eig(20, -1.0), freq(20);
    eig[2] = 0.0004;
    // Taking row 7 by mistake would return 0.5 for all states.
    eig[7] = -0.0004;  // same magnitude later: the first one wins
    // Row 2 starts at 2 * 20 = 40. The stationary row equals the frequencies up to sign, so the
    // result is its magnitude, for example 0.015 at i = 5. The values add up to 0.39, so the test
    // also shows that they are not rescaled to 1.
    for (std::size_t i = 0; i < 20; ++i) W[40 + i] = -(0.01 + 0.001 * static_cast<double>(i));
    makeprotfreqs(freq, W, eig);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ(freq[i], 0.01 + 0.001 * static_cast<double>(i));
}

namespace {

struct TableCase {
    std::string name;
    // Holds a function and not a span, so building the list derives no table, and a test can ask
    // for the same one twice.
    std::span<const double> (*W)();
    std::span<const double> (*eig)();
    std::vector<double> freq;  // expected frequencies
    // 1e-13 for the lists normalised here, and 6e-7 for those used as written, a little over half
    // a unit in the sixth decimal.
    double freq_tol;
    // The first two are the eigenvalues expected at index 19 and 1, the others the
    // exchangeabilities of pairs (1, 0), (2, 0) and (17, 1). The initialisers depend on this
    // order.
    double smallest, nearest_zero, S_RA, S_NA, S_WR;
};

std::vector<double> normalised(std::vector<double> f) {
    double s = 0.0;
    for (double x : f) s += x;
    for (double& x : f) x /= s;
    return f;
}

std::vector<TableCase> table_cases() {
    return {
        // Dayhoff and JTT: the published matrices' own frequencies and values.
        {"Dayhoff", pamprobmat, pameigmat,
         normalised({0.087127, 0.040904, 0.040432, 0.046872, 0.033474, 0.038255, 0.049530, 0.088612, 0.033618,
                     0.036886, 0.085357, 0.080482, 0.014753, 0.039772, 0.050680, 0.069577, 0.058542, 0.010494,
                     0.029916, 0.064718}),
         1e-13, -2.217826, -0.2351633, 0.26846, 0.97440, 1.99851},
        {"JTT", jttprobmat, jtteigmat,
         normalised({0.076748, 0.051691, 0.042645, 0.051544, 0.019803, 0.040752, 0.061830, 0.073152, 0.022944,
                     0.053761, 0.091904, 0.058676, 0.023826, 0.040126, 0.050901, 0.068765, 0.058565, 0.014261,
                     0.032102, 0.066005}),
         1e-13, -1.888641, -0.3117192, 0.57629, 0.53655, 1.25195},
        {"WAG", wagprobmat, wageigmat,
         {0.086628, 0.043972, 0.039089, 0.057045, 0.019308, 0.036728, 0.058059, 0.083252, 0.024431, 0.048466,
          0.086209, 0.062029, 0.019503, 0.038432, 0.045763, 0.069518, 0.061013, 0.014386, 0.035274, 0.070896},
         6e-7, -1.779170, -0.3512271, 0.57888, 0.53509, 1.22155},
        {"mtREV24", mtREV24probmat, mtREV24eigmat,
         {0.072, 0.019, 0.039, 0.019, 0.006, 0.025, 0.024, 0.056, 0.028, 0.088, 0.169, 0.023, 0.054, 0.061, 0.054,
          0.072, 0.086, 0.029, 0.033, 0.043},
         6e-7, -2.298321, -0.1344510, 0.19896, 0.23132, 0.18840},
        {"LG", lgprobmat, lgeigmat,
         {0.079066, 0.055941, 0.041977, 0.053052, 0.012937, 0.040767, 0.071586, 0.057337, 0.022355, 0.062157,
          0.099081, 0.064600, 0.022951, 0.042302, 0.044040, 0.061197, 0.053287, 0.012066, 0.034155, 0.069147},
         6e-7, -2.116159, -0.2671805, 0.42509, 0.27682, 0.59361},
    };
}

}  // namespace

// Each derived table reproduces its model's frequencies and check values and
// is an exact eigen system at mean rate 1.
TEST(BuiltinAminoAcidTables, ReproduceTheirModels) {
    for (const auto& c : table_cases()) {
        SCOPED_TRACE(c.name);
        const auto W = c.W();
        const auto eig = c.eig();
        ASSERT_EQ(W.size(), 400u);
        ASSERT_EQ(eig.size(), 20u);
        EXPECT_EQ(c.W().data(), W.data());  // derived once, kept

        std::vector<double> freq(20);
        makeprotfreqs(freq, W, eig);
        expect_blocks_near(freq, c.freq, c.freq_tol, "freq");

        EXPECT_NEAR(eig[0], 0.0, 1e-14);
        // Eigenvalues must not increase with k, so index 1 is the non-zero one closest to 0 and
        // index 19 the most negative, as the next checks assume.
        for (std::size_t k = 0; k + 1 < 20; ++k) EXPECT_GE(eig[k], eig[k + 1]);
        const auto rel = [](double v) { return 2e-6 * std::fabs(v) + 1e-6; };
        EXPECT_NEAR(eig[19], c.smallest, rel(c.smallest));
        EXPECT_NEAR(eig[1], c.nearest_zero, rel(c.nearest_zero));
        EXPECT_NEAR(exchangeability(W, eig, freq, 1, 0), c.S_RA, 6e-6);
        EXPECT_NEAR(exchangeability(W, eig, freq, 2, 0), c.S_NA, 6e-6);
        EXPECT_NEAR(exchangeability(W, eig, freq, 17, 1), c.S_WR, 6e-6);

        double rate = 0.0;
        // pi_i Q(i, i) is the sum over k of eig[k] W[k*20 + i]^2, because the weight pi_i cancels
        // the division by it. That is why freq does not appear.
        for (std::size_t i = 0; i < 20; ++i)
            for (std::size_t k = 0; k < 20; ++k) rate -= eig[k] * W[k * 20 + i] * W[k * 20 + i];
        EXPECT_NEAR(rate, 1.0, 1e-13);

        const Rep r{freq, std::vector<double>(W.begin(), W.end()), std::vector<double>(eig.begin(), eig.end())};
        const auto P0 = block(r, 20, 0.0, 0, -1.0);
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 20; ++j) EXPECT_NEAR(at(P0, 20, i, j), i == j ? 1.0 : 0.0, 1e-13);
        for (double t : {0.1, 1.0}) expect_rows_sum(block(r, 20, t, 0, -1.0), 20, 1.0, 1e-13, "P");
        // At t = 500 even the slowest decaying term, with eigenvalue -0.134 in mtREV24, is down to
        // about e^-67, so just the stationary term is left.
        const auto Pinf = block(r, 20, 500.0, 0, -1.0);
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 20; ++j) EXPECT_NEAR(at(Pinf, 20, i, j), freq[static_cast<std::size_t>(j)], 1e-12);

        // +F with the table's own frequencies gives back the same blocks.
        Rep copy = r;
        chQ_freq(20, copy.W, copy.eig, freq, freq);
        expect_blocks_near(block(copy, 20, 0.5, 0, -1.0), block(r, 20, 0.5, 0, -1.0), 1e-13, "+F own");
    }
}

// Each spectral term is e^(lambda t) * W[k*n+i] * W[k*n+j], multiplied in
// that order; grouping the product differently moves the last bit.
TEST(GTRModel, SpectralTermsKeepTheirProductOrder) {
    // Row 0 is all zero, so the k = 0 term adds nothing and an entry is a single product.
    // Frequencies of 1 make the division by freq exact, which lets the last bit be compared.
    const double W[4] = {0.0, 0.0, 1.0 / 257.0, 1.0 / 263.0};
    const double eig[2] = {0.0, -1.0};
    const double freq[2] = {1.0, 1.0};
    const double t = 0.3;
    const double e = std::exp(-1.0 * t);
    const double p01 = e * W[2] * W[3];
    const double p10 = e * W[3] * W[2];
    // Stops the test if the chosen numbers give the same result for both groupings, because the
    // exact comparisons below would then prove nothing.
    ASSERT_NE(p01, W[2] * (e * W[3]));  // the two groupings differ here

    double P[4], dP[4], d2P[4];
    pGTRm(t, 2, freq, W, eig, 2, P, dP, d2P);
    EXPECT_EQ(P[0 + 2 * 1], p01);
    EXPECT_EQ(P[1 + 2 * 0], p10);
    // Multiplying by the eigenvalue -1 flips the sign without rounding, so exact equality still
    // holds.
    EXPECT_EQ(dP[0 + 2 * 1], -1.0 * p01);

    // Under gamma rates the term is E * W[k*n+i] * W[k*n+j] alike.
    const double alpha = 0.5;
    double d[2];
    const double E = int_elamrt(t, -1.0, alpha, 0, d);
    pGTRma(t, 2, freq, W, eig, 0, alpha, P, dP, d2P);
    EXPECT_EQ(P[0 + 2 * 1], E * W[2] * W[3]);
    EXPECT_EQ(P[1 + 2 * 0], E * W[3] * W[2]);
}

// The vectorised blocks that transm_rate uses are the blocks of pGTRm and
// pGTRma bit for bit: for every derivative request, plain and gamma, at
// times from rounding level (where rows are mended) to saturation, on a
// random reversible matrix, a table, its +F form (also with absent states)
// and the Dayhoff table (zero exchangeabilities: those entries start at
// second order in t).
TEST(GTRModel, VectorisedBlocksAreTheSpectralBlocks) {
    std::mt19937 gen(7);
    std::vector<double> pi;
    std::vector<Rep> reps = {from_rate_matrix(random_rate_matrix(20, gen, pi), 20)};
    auto table = [](std::span<const double> W, std::span<const double> eig) {
        Rep r{std::vector<double>(20), {W.begin(), W.end()}, {eig.begin(), eig.end()}};
        makeprotfreqs(r.freq, r.W, r.eig);
        return r;
    };
    const Rep wag = table(wagprobmat(), wageigmat());
    reps.push_back(wag);
    Rep plusF = wag;
    for (std::size_t i = 0; i < 20; ++i) plusF.freq[i] = (1.0 + static_cast<double>(i % 7)) / 80.0;
    chQ_freq(20, plusF.W, plusF.eig, plusF.freq, wag.freq);
    reps.push_back(plusF);
    reps.push_back(table(pamprobmat(), pameigmat()));
    // +F with two states that never occur: their rows are the identity's.
    Rep absent = wag;
    for (std::size_t i = 0; i < 20; ++i) absent.freq[i] = (i == 4 || i == 17) ? 0.0 : 1.0 / 18.0;
    chQ_freq(20, absent.W, absent.eig, absent.freq, wag.freq);
    reps.push_back(absent);

    int mended = 0;
    for (const Rep& r : reps)
        for (double t : {0.0, 1e-9, 3e-7, 1e-3, 0.05, 0.7, 3.0, 40.0})
            for (double alpha : {-1.0, 0.4})
                for (int deriv = 0; deriv <= 4; ++deriv) {
                    std::vector<double> P(400, -7.0), dP(400, -7.0), d2P(400, -7.0);
                    std::vector<double> Pv = P, dPv = dP, d2Pv = d2P;
                    if (alpha < 0) {
                        pGTRm(t, 20, r.freq.data(), r.W.data(), r.eig.data(), deriv, P.data(), dP.data(), d2P.data());
                        pGTRm_vec(t, 20, r.freq.data(), r.W.data(), r.eig.data(), deriv, Pv.data(), dPv.data(),
                                  d2Pv.data());
                    } else {
                        pGTRma(t, 20, r.freq.data(), r.W.data(), r.eig.data(), deriv, alpha, P.data(), dP.data(),
                               d2P.data());
                        pGTRma_vec(t, 20, r.freq.data(), r.W.data(), r.eig.data(), deriv, alpha, Pv.data(),
                                   dPv.data(), d2Pv.data());
                    }
                    // Equal doubles, untouched blocks included (-7 where not asked for).
                    EXPECT_EQ(P, Pv) << "t " << t << " alpha " << alpha << " deriv " << deriv;
                    EXPECT_EQ(dP, dPv) << "t " << t << " alpha " << alpha << " deriv " << deriv;
                    EXPECT_EQ(d2P, d2Pv) << "t " << t << " alpha " << alpha << " deriv " << deriv;
                    for (int i = 0; i < 20; ++i) {
                        double row = 0.0;
                        for (int j = 0; j < 20; ++j) row += at(P, 20, i, j) == 0.0;
                        mended += row > 0;
                    }
                }
    EXPECT_GT(mended, 0);  // some rows went through the repair of negative entries
}
