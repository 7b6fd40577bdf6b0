/*
 * Supplies the numerical routines behind the rate classes, the p-values and the tree orderings.
 * DiscreteGamma leads the longest chain: it takes quantiles from InverseCDFChi2, which picks a
 * rough start and refines it against IncompleteGamma, with ln Gamma coming from LnGamma.
 * Separately, pchisq rests on pnorm when the degrees of freedom are odd. The orderings share one
 * selection sort, so their tie rule is the same. Results depend on the arguments alone, and a
 * failure that cannot be returned as a value leaves through error2.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace skolvar {

void error2(const char* message) { throw NumericalError(message); }

int factorial(int n) {
    // The bound keeps the product well inside a 32-bit int: 10! is 3628800.
    if (n > 10) error2("n>10 in factorial");
    int f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
}

double LnGamma(double x) {
    // Small whole numbers exactly through the factorial.
    if (x == std::floor(x) && x >= 2 && x <= 11) return std::log(static_cast<double>(factorial(static_cast<int>(x) - 1)));
    // Zero must stop here too: the product f below would be 0 and its logarithm infinite.
    if (x <= 0) error2("LnGamma not implemented for x<0");
    // Shift x up to 7 or more by Gamma(x) = Gamma(x+k) / (x (x+1) ... (x+k-1)),
    // where the four-term Stirling series is accurate.
    double shift = 0;
    // For x = 1 the product runs over 1..6, so f = 720 and x = 7; the series then gives ln 720 and
    // the shift takes it off again, leaving about 0.
    if (x < 7) {
        double f = 1;
        while (x < 7) {
            f *= x;
            x += 1;
        }
        shift = -std::log(f);
    }
    // The constant 0.9189... is ln(2 pi)/2, and the bracket is the correction series in 1/x^2,
    // divided by x at the end.
    const double z = 1 / (x * x);
    return (x - 0.5) * std::log(x) + shift - x + 0.918938533204673 +
           (0.083333333333333 - z * (0.002777777777778 - z * (0.000793650793651 - 0.000595238095238 * z))) / x;
}

// AS 32 (Bhattacharjee 1970).
double IncompleteGamma(double x, double alpha, double lnga) {
    constexpr double accurate = 1e-10;
    constexpr double overflow = 1e60;
    // Answered before the logarithm of x is taken below.
    if (x == 0) return 0;
    if (x < 0 || alpha <= 0) return -1;

    // x^alpha e^-x / Gamma(alpha), formed in logarithms so that large powers do not overflow on
    // the way.
    const double factor = std::exp(alpha * std::log(x) - x - lnga);
    // The fraction yields the upper tail, hence the 1 - factor * gin at its end. Everything else
    // goes to the series, where x <= 1 or x < alpha makes each ratio x / rn less than 1, so its
    // terms shrink from the start.
    if (x > 1 && x >= alpha) {
        // Continued fraction.
        double a = 1 - alpha, b = a + x + 1, term = 0;
        double p1 = 1, p2 = x, p3 = x + 1, p4 = x * b;
        double gin = p3 / p4;
        for (;;) {
            a += 1;
            b += 2;
            term += 1;
            const double an = a * term;
            const double p5 = b * p3 - an * p1;
            const double p6 = b * p4 - an * p2;
            // A zero denominator gives no convergent to compare; the recurrence just moves on to
            // the next one.
            if (p6 != 0) {
                const double rn = p5 / p6;
                const double dif = std::fabs(gin - rn);
                // Written so that a NaN (from an infinite x or alpha) also ends
                // the loop, which would otherwise never converge; gin keeps its
                // previous value.
                if (!(dif > accurate || dif > accurate * rn)) break;
                gin = rn;
            }
            p1 = p3;
            p2 = p4;
            p3 = p5;
            p4 = p6;
            // Only ratios of these values matter, so dividing all four by the same number keeps
            // the convergents and stops the terms from overflowing.
            if (std::fabs(p5) >= overflow) {
                p1 /= overflow;
                p2 /= overflow;
                p3 /= overflow;
                p4 /= overflow;
            }
        }
        return 1 - factor * gin;
    }
    // Series.
    double gin = 1, term = 1, rn = alpha;
    // For alpha = 1 and x = 1 the sum is 1 + 1/2 + 1/6 + ... = e - 1; times factor e^-1 this gives
    // 0.632, which is 1 - 1/e.
    do {
        rn += 1;
        term *= x / rn;
        gin += term;
    } while (term > accurate);
    return gin * factor / alpha;
}

// AS 70 (Odeh & Evans 1974).
double InverseCDFNormal(double p) {
    constexpr double a0 = -0.322232431088, a1 = -1, a2 = -0.342242088547, a3 = -0.0204231210245,
                     a4 = -0.0000453642210148;
    constexpr double b0 = 0.099348462606, b1 = 0.588581570495, b2 = 0.531103462366, b3 = 0.10353775285,
                     b4 = 0.0038560700634;
    // Only the smaller tail is approximated; the sign is restored at the return.
    const double q = p < 0.5 ? p : 1 - p;
    double z;
    // Also catches p = 0 and p = 1, where 1 / (q * q) would divide by zero.
    if (q < 1e-20) {
        z = 999;
    } else {
        const double y = std::sqrt(std::log(1 / (q * q)));
        z = y + ((((y * a4 + a3) * y + a2) * y + a1) * y + a0) / ((((y * b4 + b3) * y + b2) * y + b1) * y + b0);
    }
    return p < 0.5 ? -z : z;
}

// AS 91 (Best & Roberts 1975).
double InverseCDFChi2(double p, double v) {
    constexpr double aa = 0.6931471805, e = 5e-7;
    // The tests on p come first, so an extreme p gets its fixed answer whatever v is.
    if (p < 1e-6) return 0;
    if (p > 0.999999) return 9999;
    if (v <= 0) return -1;

    const double xx = v / 2;
    // ln Gamma(v/2) is computed once and serves the starting values, every IncompleteGamma call
    // and the density in the refinement.
    const double g = LnGamma(xx);
    const double c = xx - 1;
    double ch;
    // Small p for the given v: the start inverts the leading term of the series for the lower
    // tail. With p = 0.01 the bound is about 5.7, so v = 4 comes here. A start below 5e-7 is
    // returned unrefined.
    if (v < -1.24 * std::log(p)) {
        ch = std::pow(p * xx * std::exp(g + xx * aa), 1 / xx);
        if (ch < e) return ch;
    } else if (v > 0.32) {
        // Wilson-Hilferty start: the cube root of chi-square / v is nearly normal with variance
        // 2/(9v). Far in the upper tail, beyond 2.2 v + 6, it is replaced by one built from ln(1 -
        // p).
        const double z = InverseCDFNormal(p);
        const double p1 = 0.222222 / v;
        ch = v * std::pow(z * std::sqrt(p1) + 1 - p1, 3);
        if (ch > 2.2 * v + 6) ch = -2 * (std::log(1 - p) - c * std::log(0.5 * ch) + g);
    } else {
        // Only small v with p near 1 arrives here; v = 0.3 needs p of at least about 0.785. The
        // iteration stops at a 1% relative change, since the loop below does the fine work.
        ch = 0.4;
        const double a = std::log(1 - p);
        double q;
        do {
            q = ch;
            const double p1 = 1 + ch * (4.67 + ch);
            const double p2 = ch * (6.73 + ch * (6.66 + ch));
            const double t = -0.5 + (4.67 + 2 * ch) / p1 - (6.73 + ch * (13.32 + 3 * ch)) / p2;
            ch -= (1 - std::exp(a + g + 0.5 * ch + c * aa) * p2 / p1) / t;
        } while (std::fabs(q / ch - 1) > 0.01);
    }

    double q;
    // Each pass measures the probability still missing (p2), divides it by the chi-square density
    // at ch to get the Newton step t, and adds the higher Taylor terms s1 to s6, so few passes are
    // needed.
    do {
        q = ch;
        const double p1 = 0.5 * ch;
        const double r = IncompleteGamma(p1, xx, g);
        // The shape xx is positive here, so a negative ratio means that ch itself has gone
        // negative.
        if (r < 0) error2("\nIncompleteGamma");
        const double p2 = p - r;
        const double t = p2 * std::exp(xx * aa + g + p1 - c * std::log(ch));
        const double b = t / ch;
        const double a = 0.5 * t - b * c;
        const double s1 = (210 + a * (140 + a * (105 + a * (84 + a * (70 + 60 * a))))) / 420;
        const double s2 = (420 + a * (735 + a * (966 + a * (1141 + 1278 * a)))) / 2520;
        const double s3 = (210 + a * (462 + a * (707 + 932 * a))) / 2520;
        const double s4 = (252 + a * (672 + 1182 * a) + c * (294 + a * (889 + 1740 * a))) / 5040;
        const double s5 = (84 + 264 * a + c * (175 + 606 * a)) / 2520;
        const double s6 = (120 + c * (346 + 127 * c)) / 5040;
        ch += t * (1 + 0.5 * t * s1 - b * c * (s1 - b * (s2 - b * (s3 - b * (s4 - b * (s5 - b * s6))))));
    } while (std::fabs(q / ch - 1) > e);
    return ch;
}

double pnorm(double x, double mu, double sigma) {
    // Chebyshev-type series for half the complementary error function in
    // l = 1 - 7.5/(h + 3.75), evaluated by Horner's rule.
    static constexpr double a[23] = {
        0.1455897212750385,     -0.273421931495426,     0.2260080669166197,     -0.1635718955239687,
        0.1026043120322792,     -0.05480232669380236,   0.02414322397093253,    -0.008220621168415435,
        0.001802962431316418,   -2.553523453642242e-5,  -0.0001524627476123466, 4.789838226695987e-5,
        3.584014089915968e-6,   -6.182369348098529e-6,  7.47831710178579e-7,    6.575825478226343e-7,
        -1.822565715362025e-7,  -7.043998994397452e-8,  3.026547320064576e-8,   7.532536116142436e-9,
        -4.066088879757269e-9,  -5.718639670776992e-10, 3.328130055126039e-10,
    };
    // The extra factor sqrt(2) turns the normal tail into half of erfc(h).
    const double z = (x - mu) / (sigma * 1.4142135623730951);
    const double h = std::fabs(z);
    // Beyond this exp(-h * h) nears the smallest normal double, so the tail is taken as exactly 0.
    if (h >= 26.6) return z < 0 ? 0.0 : 1.0;
    const double l = 1 - 7.5 / (h + 3.75);
    double s = a[22];
    for (int k = 21; k >= 0; --k) s = s * l + a[k];
    const double E = 0.5 * std::exp(-h * h) * s;
    return z > 0 ? 1 - E : E;
}

double pchisq(double x, int df) {
    // The odd recurrence divides by sqrt(x); at 0 every distribution function is 0.
    if (x == 0) return 0;
    // Both branches climb two degrees at a time: F(df) = F(df - 2) - 2 f(df), with f the density.
    // For x = 2 and df = 4, c starts at 0.1839 and F at 0.6321; one step leaves c unchanged and
    // gives F = 0.2642.
    if (df % 2 == 0) {
        double c = 0.5 * std::exp(-x / 2);
        double F = 1 - 2 * c;
        for (int i = 4; i <= df; i += 2) {
            c *= x / (i - 2);
            F -= 2 * c;
        }
        return F;
    }
    // With one degree of freedom X is a squared standard normal, so the start is P(|Z| <=
    // sqrt(x)).
    double F = 2 * pnorm(std::sqrt(x), 0, 1) - 1;
    double f = std::exp(-x / 2) / std::sqrt(6.283185307179586 * x);
    for (int i = 3; i <= df; i += 2) {
        f *= x / (i - 2);
        F -= 2 * f;
    }
    return F;
}

double ipow(double x, int n) {
    double r = 1;
    for (int i = 0; i < n; ++i) r *= x;
    return r;
}

// Discrete gamma by category means (Yang 1994); the median form is his
// alternative.
int DiscreteGamma(std::span<double> freqK, std::span<double> rK, double alpha, double beta, int K, int median) {
    SKV_ASSERT(K >= 1 && freqK.size() >= static_cast<std::size_t>(K) && rK.size() >= static_cast<std::size_t>(K));
    // Each class has probability 1/K, so its mean is its share of the total mean alpha / beta,
    // times K.
    const double factor = alpha / beta * K;
    if (median == 0) {
        if (K == 1) {
            // One class holds the whole distribution: its mean.
            rK[0] = alpha / beta;
        } else {
            // Weighting a gamma density by its variable raises the shape by one, so the shares of
            // the mean are ratios at alpha + 1.
            const double lnga1 = LnGamma(alpha + 1);
            // freqK holds the cut points, then the incomplete gamma ratios at them.
            for (int i = 0; i < K - 1; ++i) freqK[i] = InverseCDFChi2((i + 1.0) / K, 2 * alpha) / (2 * beta);
            for (int i = 0; i < K - 1; ++i) freqK[i] = IncompleteGamma(freqK[i] * beta, alpha + 1, lnga1);
            rK[0] = freqK[0] * factor;
            // The last class takes what is left up to 1, which makes the K rates average alpha /
            // beta.
            rK[K - 1] = (1 - freqK[K - 2]) * factor;
            for (int i = 1; i < K - 1; ++i) rK[i] = (freqK[i] - freqK[i - 1]) * factor;
        }
    } else {
        double t = 0;
        for (int i = 0; i < K; ++i) {
            // Midpoints of the classes in probability: for K = 4 these are 0.125, 0.375, 0.625 and
            // 0.875.
            rK[i] = InverseCDFChi2((i * 2.0 + 1) / (2.0 * K), 2 * alpha) / (2 * beta);
            t += rK[i];
        }
        // Medians do not average to the mean by themselves; the scaling makes their sum factor,
        // which is K * alpha / beta.
        for (int i = 0; i < K; ++i) rK[i] *= factor / t;
    }
    // Must come last, as the mean form uses freqK for its working values.
    for (int i = 0; i < K; ++i) freqK[i] = 1.0 / K;
    return 0;
}

namespace {

// The strict comparison keeps the first of equal keys, but a swap can carry an index past its
// equals: keys 2, 2, 1 give the order 2, 1, 0. A stable or library sort would break such ties
// differently.
template <class T>
void selection_order(int n, std::span<const T> key, std::span<int> ord) {
    SKV_ASSERT(n >= 0 && key.size() >= static_cast<std::size_t>(n) && ord.size() >= static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ord[i] = i;
    for (int i = 0; i < n; ++i) {
        int best = i;
        T m = key[ord[i]];
        for (int j = i + 1; j < n; ++j) {
            if (key[ord[j]] < m) {
                best = j;
                m = key[ord[j]];
            }
        }
        std::swap(ord[best], ord[i]);
    }
}

}  // namespace

void dorder(int n, std::span<const double> key, std::span<int> ord) { selection_order(n, key, ord); }
void iorder(int n, std::span<const int> key, std::span<int> ord) { selection_order(n, key, ord); }

// Equal integers cannot be told apart, so no tie rule matters here and the library sort will do.
void isort(int n, std::span<int> x) {
    SKV_ASSERT(n >= 0 && x.size() >= static_cast<std::size_t>(n));
    std::sort(x.begin(), x.begin() + n);
}

}  // namespace skolvar
