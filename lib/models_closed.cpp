// Closed-form transition probabilities: Jukes-Cantor, F81 (Felsenstein 1981),
// F84 (Felsenstein 1984) and HKY85 (Hasegawa, Kishino & Yano 1985), plain and
// averaged over continuous gamma rates. Every entry is c0 + c1 E1 + c2 E2 with
// E = exp(lambda t) or its gamma expectation, so one filler serves all.
#include <cmath>
#include <cstddef>
#include <limits>

#include "models.h"

namespace skolvar {

namespace {

// One decaying term and its first two derivatives (in t or in alpha).
struct Term {
    double E = 0.0, d1 = 0.0, d2 = 0.0;
};
// Stands in for an absent term: its zeros cancel the product, so fill can dereference both
// pointers of an Entry without a test.
constexpr Term kNoTerm{};

// Computes both derivatives whatever deriv is; the Blocks flags decide later which of them are
// stored.
Term plain_term(double t, double lambda) {
    const double e = std::exp(lambda * t);
    return {e, lambda * e, lambda * lambda * e};
}

Term gamma_term(double t, double lambda, double alpha, int deriv) {
    // Zeroed because int_elamrt writes only the derivatives that deriv asks for.
    double d[2] = {0.0, 0.0};
    const double e = int_elamrt(t, lambda, alpha, deriv, d);
    return {e, d[0], d[1]};
}

// c0 is the equilibrium value, reached once the terms have decayed. The pointers refer to terms
// owned by the calling fill function and must not outlive it.
struct Entry {
    double c0, c1;
    const Term* t1;
    double c2;
    const Term* t2;
};

struct Blocks {
    bool d1, d2;
};

// Plain versions have no alpha, so 3 and 4 ask for P only.
Blocks plain_blocks(int deriv) { return {deriv == 1 || deriv == 2, deriv == 2}; }
// Differs from the plain rule because 3 and 4 request derivatives in alpha here, and these go into
// the same dP and d2P blocks.
Blocks gamma_blocks(int deriv) { return {deriv > 0, deriv == 2 || deriv == 4}; }

// Calls coef(i, j) for the change from i to j and stores it at i + n*j. Derivative blocks are
// touched only when flagged, so their pointers may then refer to a single double.
template <class Coef>
void fill(int n, Blocks b, Coef&& coef, double* P, double* dP, double* d2P) {
    const auto N = static_cast<std::size_t>(n);
    for (std::size_t j = 0; j < N; ++j) {
        for (std::size_t i = 0; i < N; ++i) {
            const Entry e = coef(static_cast<int>(i), static_cast<int>(j));
            const std::size_t at = i + N * j;
            P[at] = e.c0 + e.c1 * e.t1->E + e.c2 * e.t2->E;
            // c0 is constant in both t and alpha, so it drops out of the derivatives.
            if (b.d1) dP[at] = e.c1 * e.t1->d1 + e.c2 * e.t2->d1;
            if (b.d2) d2P[at] = e.c1 * e.t1->d2 + e.c2 * e.t2->d2;
        }
    }
}

void jc_fill(int n, const Term& term, Blocks b, double* P, double* dP, double* d2P) {
    const double inv = 1.0 / n;
    fill(
        n, b,
        [&](int i, int j) {
            // At t = 0 the term is 1, so for n = 4 the diagonal is 1/4 + 3/4 = 1 and other entries
            // are 1/4 - 1/4 = 0.
            return Entry{inv, i == j ? 1.0 - inv : -inv, &term, 0.0, &kNoTerm};
        },
        P, dP, d2P);
}

void f81_fill(int n, const double* freq, const Term& term, Blocks b, double* P, double* dP, double* d2P) {
    fill(
        n, b,
        [&](int i, int j) {
            // Only the target state's frequency enters. Along a row the coefficients of the term
            // sum to 0 and the frequencies to 1, so each row sums to 1.
            const double pj = freq[j];
            return Entry{pj, i == j ? 1.0 - pj : -pj, &term, 0.0, &kNoTerm};
        },
        P, dP, d2P);
}

// F84 and HKY85 share their coefficients; only the second rate differs
// (one term for F84, one per target column for HKY85).
void fourstate_fill(const double* freq, const Term& t1, const Term* t2col, Blocks b, double* P, double* dP,
                    double* d2P) {
    fill(
        4, b,
        [&](int i, int j) {
            const FourStateCoef c = fourstate_coef(freq, i, j);
            if (i != j && !is_transitionf(i, j)) return Entry{c.c0, c.c1, &t1, 0.0, &kNoTerm};
            return Entry{c.c0, c.c1, &t1, c.c2, &t2col[j]};
        },
        P, dP, d2P);
}

// a / b for a class sum b; a class that does not occur (b = 0, so a = 0 too)
// adds nothing.
double class_ratio(double a, double b) { return b > 0.0 ? a / b : 0.0; }

// Decay rate of the second term for target j, the same for both members of a group; row sums
// depend on that. kappa = 1 gives mu, which is F81. With equal frequencies kappa = 4 gives 2.5 mu,
// the same as F84 with K = 1.5.
double hky_D(const double* freq, double mu, double kappa, int j) {
    const double PIj = (j == 0 || j == 2) ? freq[0] + freq[2] : freq[1] + freq[3];
    return mu * ((kappa - 1.0) * PIj + 1.0);
}

// g/(1+g) - ln(1+g), the factor of dE/dalpha. For small g the two terms
// cancel to -g^2/2, so there it is summed as -sum_{k>=2} u^k/k with
// u = g/(1+g) (from ln(1+g) = -ln(1-u)), whose terms shrink by u at least.
double ratio_less_log(double g, double h, double lnh) {
    const double u = g / h;
    if (!(std::fabs(u) < 0.1)) return u - lnh;
    double sum = 0.0, uk = u;
    for (int k = 2; k <= 40; ++k) {
        uk *= u;
        const double term = uk / k;
        sum += term;
        if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
    }
    return 0.0 - sum;  // +0 at g = 0, as the direct form gives
}

}  // namespace

double int_elamrt(double t, double lambda, double alpha, int deriv, double* d) {
    const double g = -lambda * t / alpha;
    const double h = 1.0 + g;
    // For a large shape g is tiny: log(1 + g) would lose g's digits to the
    // rounding of 1 + g, and alpha times that loss moves E away from its
    // limit exp(lambda t) (at alpha 1e16 it is lost entirely).
    const double lnh = std::log1p(g);
    // A g below the normal range has lost digits of its own; every power of h
    // is exp(lambda t) to rounding there.
    const bool subnormal = std::fabs(g) < std::numeric_limits<double>::min();
    const double limit = subnormal ? std::exp(lambda * t) : 0.0;
    auto power = [&](double k) { return subnormal ? limit : std::exp(-(alpha + k) * lnh); };
    const double E = power(0.0);
    switch (deriv) {
        case 1:
            d[0] = lambda * power(1.0);
            break;
        case 2:
            d[0] = lambda * power(1.0);
            d[1] = lambda * lambda * ((alpha + 1.0) / alpha) * power(2.0);
            break;
        case 3:
            d[0] = E * ratio_less_log(g, h, lnh);
            break;
        case 4:
            d[0] = E * ratio_less_log(g, h, lnh);
            d[1] = d[0] * d[0] / E + E * g * g / (alpha * h * h);
            break;
        default:
            break;
    }
    return E;
}

int pJCm(double t, int n, const double* /*freq*/, int deriv, double* P, double* dP, double* d2P) {
    // This rate makes the expected number of changes per unit of t equal to 1: -4/3 for n = 4. The
    // cast prevents integer division.
    const double lambda = -static_cast<double>(n) / (n - 1);
    jc_fill(n, plain_term(t, lambda), plain_blocks(deriv), P, dP, d2P);
    return 0;
}

int pJCma(double t, int n, const double* /*freq*/, int deriv, double alpha, double* P, double* dP, double* d2P) {
    const double lambda = -static_cast<double>(n) / (n - 1);
    jc_fill(n, gamma_term(t, lambda, alpha, deriv), gamma_blocks(deriv), P, dP, d2P);
    return 0;
}

// Scales the rates to a mean of 1. Four equal frequencies give s = 0.75 and mu = 4/3, matching
// Jukes-Cantor. At least two states need a positive frequency, or s is 0.
double muF81f(int n, const double* freq) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += freq[i] * (1.0 - freq[i]);
    return 1.0 / s;
}

int pF81m(double t, int n, const double* freq, double mu, int deriv, double* P, double* dP, double* d2P) {
    f81_fill(n, freq, plain_term(t, -mu), plain_blocks(deriv), P, dP, d2P);
    return 0;
}

int pF81ma(double t, int n, const double* freq, double mu, int deriv, double alpha, double* P, double* dP,
           double* d2P) {
    f81_fill(n, freq, gamma_term(t, -mu, alpha, deriv), gamma_blocks(deriv), P, dP, d2P);
    return 0;
}

int is_transitionf(int a, int b) {
    return ((a == 0 && b == 2) || (a == 2 && b == 0) || (a == 1 && b == 3) || (a == 3 && b == 1)) ? 1 : 0;
}

double muF84f(double K, const double* freq) {
    const double piR = freq[0] + freq[2];
    const double piY = freq[1] + freq[3];
    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += freq[i] * (1.0 - freq[i]);
    return 1.0 / (2.0 * K * (class_ratio(freq[0] * freq[2], piR) + class_ratio(freq[1] * freq[3], piY)) + s);
}

int pF84m(double t, double mu, double K, const double* freq, int deriv, double* P, double* dP, double* d2P) {
    const Term t2 = plain_term(t, -(K + 1.0) * mu);
    // F84 has one second rate for both groups, repeated because fourstate_fill looks up a term per
    // target column.
    const Term t2col[4] = {t2, t2, t2, t2};
    fourstate_fill(freq, plain_term(t, -mu), t2col, plain_blocks(deriv), P, dP, d2P);
    return 0;
}

int pF84ma(double t, double mu, double K, const double* freq, int deriv, double alpha, double* P, double* dP,
           double* d2P) {
    const Term t2 = gamma_term(t, -(K + 1.0) * mu, alpha, deriv);
    const Term t2col[4] = {t2, t2, t2, t2};
    fourstate_fill(freq, gamma_term(t, -mu, alpha, deriv), t2col, gamma_blocks(deriv), P, dP, d2P);
    return 0;
}

double tt2K(double R, const double* freq) {
    const double piR = freq[0] + freq[2];
    const double piY = freq[1] + freq[3];
    return (R * piR * piY - freq[0] * freq[2] - freq[1] * freq[3]) /
           (freq[0] * freq[2] / piR + freq[1] * freq[3] / piY);
}

double K2tt(double K, const double* freq) {
    const double piR = freq[0] + freq[2];
    const double piY = freq[1] + freq[3];
    return ((freq[0] * freq[2] / piR + freq[1] * freq[3] / piY) * K + freq[0] * freq[2] + freq[1] * freq[3]) /
           (piR * piY);
}

FourStateCoef fourstate_coef(const double* freq, int i, int j) {
    const double pj = freq[j];
    const double PIj = (j == 0 || j == 2) ? freq[0] + freq[2] : freq[1] + freq[3];
    if (i != j && !is_transitionf(i, j)) return {pj, -pj, 0.0};
    if (!(PIj > 0.0)) return {0.0, i == j ? 1.0 : 0.0, 0.0};
    return {pj, pj * (1.0 / PIj - 1.0), i == j ? 1.0 - pj / PIj : -pj / PIj};
}

// Half the bracket's inverse: the transition products are weighted by kappa, while piR*piY covers
// the transversions. Equal frequencies with kappa = 1 give 4/3, as in F81.
double muHKYf(double kappa, const double* freq) {
    const double piR = freq[0] + freq[2];
    const double piY = freq[1] + freq[3];
    return 1.0 / (2.0 * (kappa * (freq[0] * freq[2] + freq[1] * freq[3]) + piR * piY));
}

int pHKYm(double t, int /*n*/, const double* freq, double mu, double kappa, int deriv, double* P, double* dP,
          double* d2P) {
    Term t2col[4];
    // Columns 0 and 2 get equal terms, as do 1 and 3, because hky_D depends only on the target's
    // group.
    for (int j = 0; j < 4; ++j) t2col[j] = plain_term(t, -hky_D(freq, mu, kappa, j));
    fourstate_fill(freq, plain_term(t, -mu), t2col, plain_blocks(deriv), P, dP, d2P);
    return 0;
}

int pHKYma(double t, int /*n*/, const double* freq, double mu, double kappa, int deriv, double alpha, double* P,
           double* dP, double* d2P) {
    Term t2col[4];
    for (int j = 0; j < 4; ++j) t2col[j] = gamma_term(t, -hky_D(freq, mu, kappa, j), alpha, deriv);
    fourstate_fill(freq, gamma_term(t, -mu, alpha, deriv), t2col, gamma_blocks(deriv), P, dP, d2P);
    return 0;
}

// Inverse of kappa2tt, a plain proportion without an offset, unlike tt2K: equal frequencies turn R
// = 0.5 into kappa = 1.
double tt2kappa(double R, const double* freq) {
    const double piR = freq[0] + freq[2];
    const double piY = freq[1] + freq[3];
    return R * piR * piY / (freq[0] * freq[2] + freq[1] * freq[3]);
}

double kappa2tt(double kappa, const double* freq) {
    const double piR = freq[0] + freq[2];
    const double piY = freq[1] + freq[3];
    return kappa * (freq[0] * freq[2] + freq[1] * freq[3]) / (piR * piY);
}

// Leaves the parameter blocks unread: Jukes-Cantor needs none, and the pointers of empty vectors
// may be null.
int pJCm_gen(double t, int n, const double* freq, const double*, const double*, int deriv, double* P, double* dP,
             double* d2P) {
    return pJCm(t, n, freq, deriv, P, dP, d2P);
}
int pJCma_gen(double t, int n, const double* freq, const double*, const double*, int deriv, double alpha, double* P,
              double* dP, double* d2P) {
    return pJCma(t, n, freq, deriv, alpha, P, dP, d2P);
}
int pF81m_gen(double t, int n, const double* freq, const double* mpar1, const double*, int deriv, double* P,
              double* dP, double* d2P) {
    return pF81m(t, n, freq, mpar1[0], deriv, P, dP, d2P);
}
int pF81ma_gen(double t, int n, const double* freq, const double* mpar1, const double*, int deriv, double alpha,
               double* P, double* dP, double* d2P) {
    return pF81ma(t, n, freq, mpar1[0], deriv, alpha, P, dP, d2P);
}
// pF84m takes mu and K before freq, whereas pHKYm takes freq first. mu and K are both doubles, so
// swapping them would compile silently.
int pF84m_gen(double t, int, const double* freq, const double* mpar1, const double* mpar2, int deriv, double* P,
              double* dP, double* d2P) {
    return pF84m(t, mpar1[0], mpar2[0], freq, deriv, P, dP, d2P);
}
int pF84ma_gen(double t, int, const double* freq, const double* mpar1, const double* mpar2, int deriv, double alpha,
               double* P, double* dP, double* d2P) {
    return pF84ma(t, mpar1[0], mpar2[0], freq, deriv, alpha, P, dP, d2P);
}
int pHKYm_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv, double* P,
              double* dP, double* d2P) {
    return pHKYm(t, n, freq, mpar1[0], mpar2[0], deriv, P, dP, d2P);
}
// As in the other gamma adapters, alpha comes right after deriv, which the pmat_fna type requires
// for the function to fit the selection table.
int pHKYma_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv,
               double alpha, double* P, double* dP, double* d2P) {
    return pHKYma(t, n, freq, mpar1[0], mpar2[0], deriv, alpha, P, dP, d2P);
}

}  // namespace skolvar
