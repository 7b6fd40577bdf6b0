// Symmetric eigen decomposition after Numerical Recipes tred2, tqli and
// eigsrt, 0-based on a row-major matrix; eigenvectors end up as columns.
#include "eigen.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace skolvar {

namespace {

// sqrt(a^2 + b^2) without overflow or needless underflow (NR pythag).
double hyp(double a, double b) {
    const double absa = std::fabs(a);
    const double absb = std::fabs(b);
    // Dividing by the larger magnitude keeps the squared ratio at most 1: for 3 and 4, q = 0.75
    // and the result is 4 x 1.25 = 5.
    if (absa > absb) {
        const double q = absb / absa;
        return absa * std::sqrt(1.0 + q * q);
    }
    // Reached with both values zero, where the ratio below would be 0/0.
    if (absb == 0.0) return 0.0;
    const double q = absa / absb;
    return absb * std::sqrt(1.0 + q * q);
}

void check_sizes(std::size_t a, std::size_t d, std::size_t e, int n) {
    SKV_ASSERT(n >= 0);
    const auto nn = static_cast<std::size_t>(n);
    SKV_ASSERT(a >= nn * nn && d >= nn && e >= nn);
}

}  // namespace

// Reduces A to tridiagonal form from the last row upwards, one reflection per row, then multiplies
// the reflections out in A. On return d is the diagonal, e[i] couples i-1 and i with e[0] = 0, and
// A holds the orthogonal transformation that the QL step needs as its Z.
void HouseholderRealSym(std::span<double> A, int n, std::span<double> d, std::span<double> e) {
    check_sizes(A.size(), d.size(), e.size(), n);
    if (n == 0) return;
    const auto N = static_cast<std::size_t>(n);
    auto a = [&](std::size_t i, std::size_t j) -> double& { return A[i * N + j]; };

    for (std::size_t i = N - 1; i >= 1; --i) {
        const std::size_t l = i - 1;
        double h = 0.0;
        if (l > 0) {
            double scale = 0.0;
            for (std::size_t k = 0; k <= l; ++k) scale += std::fabs(a(i, k));
            // The row is already zero left of the diagonal, so no reflection is needed; h stays 0
            // and marks the row as skipped.
            if (scale == 0.0) {
                e[i] = a(i, l);
            } else {
                for (std::size_t k = 0; k <= l; ++k) {
                    a(i, k) /= scale;
                    h += a(i, k) * a(i, k);
                }
                double f = a(i, l);
                // g takes the sign opposite to f so that f - g below adds magnitudes and cannot
                // cancel. For a row (3, 4), scale is 7, g = -5/7 and e[i] = -5, minus the length
                // of the row.
                double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
                e[i] = scale * g;
                h -= f * g;
                a(i, l) = f - g;
                f = 0.0;
                for (std::size_t j = 0; j <= l; ++j) {
                    // Column i above the diagonal keeps the reflection vector divided by h for the
                    // accumulation pass. This is free space, because the sums below take their
                    // matrix elements from the lower triangle.
                    a(j, i) = a(i, j) / h;
                    g = 0.0;
                    for (std::size_t k = 0; k <= j; ++k) g += a(j, k) * a(i, k);
                    for (std::size_t k = j + 1; k <= l; ++k) g += a(k, j) * a(i, k);
                    // e[0..l] serves as scratch here; its final values are set later, when i
                    // reaches those rows.
                    e[j] = g / h;
                    f += e[j] * a(i, j);
                }
                const double hh = f / (h + h);
                for (std::size_t j = 0; j <= l; ++j) {
                    f = a(i, j);
                    g = e[j] - hh * f;
                    e[j] = g;
                    // Rank-two update of the lower triangle. e[k] for k <= j has already been
                    // corrected by hh, so the order within this loop matters.
                    for (std::size_t k = 0; k <= j; ++k) a(j, k) -= f * e[k] + g * a(i, k);
                }
            }
        } else {
            e[i] = a(i, l);
        }
        // For now d[i] holds h, which the accumulation pass reads as a flag: nonzero means that
        // row i stores a reflection.
        d[i] = h;
    }
    d[0] = 0.0;
    e[0] = 0.0;
    // Accumulate the transformations into A.
    for (std::size_t i = 0; i < N; ++i) {
        if (d[i] != 0.0) {
            for (std::size_t j = 0; j < i; ++j) {
                double g = 0.0;
                for (std::size_t k = 0; k < i; ++k) g += a(i, k) * a(k, j);
                for (std::size_t k = 0; k < i; ++k) a(k, j) -= g * a(k, i);
            }
        }
        // The true diagonal replaces the flag once that has been used. Row and column i then
        // become those of the identity, so the next, larger block starts from a valid
        // transformation.
        d[i] = a(i, i);
        a(i, i) = 1.0;
        for (std::size_t j = 0; j < i; ++j) a(j, i) = a(i, j) = 0.0;
    }
}

// Diagonalises the tridiagonal matrix (d, e) and applies the same rotations to the columns of Z. Z
// must enter as the Householder transformation for the result to be eigenvectors of the original
// matrix. e is destroyed and the eigenvalues are left unsorted.
int EigenTridagQLImplicit(std::span<double> d, std::span<double> e, int n, std::span<double> Z) {
    check_sizes(Z.size(), d.size(), e.size(), n);
    if (n == 0) return 0;
    const auto N = static_cast<std::size_t>(n);
    // After this shift e[i] couples d[i] and d[i + 1], the indexing used by the rest of the
    // function.
    for (std::size_t i = 1; i < N; ++i) e[i - 1] = e[i];
    e[N - 1] = 0.0;
    int status = 0;

    for (std::size_t l = 0; l < N; ++l) {
        int iter = 0;
        for (;;) {
            std::size_t m = l;
            for (; m + 1 < N; ++m) {
                // An off-diagonal element counts as zero once adding it to its neighbours'
                // magnitudes no longer changes the sum. The block l..m can then be treated
                // separately from the rest.
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // A NaN anywhere makes this false, so such a value never converges.
                if (std::fabs(e[m]) + dd == dd) break;
            }
            if (m == l) break;
            if (iter == 30) {
                // Left as it stands; the caller gets a status instead of a stop.
                status = -1;
                break;
            }
            ++iter;
            // Shift taken from the leading 2 x 2 block. e[l] is nonzero here, since otherwise the
            // search would have stopped at m == l.
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = hyp(g, 1.0);
            // Giving r the sign of g keeps the denominator at magnitude 1 or more.
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? std::fabs(r) : -std::fabs(r)));
            double s = 1.0, c = 1.0, p = 0.0;
            bool deflated = false;
            // The decrement inside the test visits m-1 down to l without the unsigned index
            // wrapping when l is 0.
            for (std::size_t i = m; i-- > l;) {
                double f = s * e[i];
                const double b = c * e[i];
                r = hyp(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    // Underflow: split the matrix here and start over.
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    deflated = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
                // Each plane rotation mixes columns i and i + 1 of Z, in step with d and e.
                for (std::size_t k = 0; k < N; ++k) {
                    double* row = &Z[k * N];
                    f = row[i + 1];
                    row[i + 1] = s * row[i] + c * f;
                    row[i] = c * row[i] - s * f;
                }
            }
            if (deflated) continue;
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
    return status;
}

void EigenSort(std::span<double> d, std::span<double> Z, int n) {
    SKV_ASSERT(n >= 0);
    const auto N = static_cast<std::size_t>(n);
    SKV_ASSERT(d.size() >= N && Z.size() >= N * N);
    for (std::size_t i = 0; i + 1 < N; ++i) {
        std::size_t k = i;
        double p = d[i];
        // ">=": the later of equal values wins, so ties are exchanged too.
        for (std::size_t j = i + 1; j < N; ++j) {
            if (d[j] >= p) {
                k = j;
                p = d[j];
            }
        }
        if (k != i) {
            d[k] = d[i];
            d[i] = p;
            // Whole columns move with their eigenvalues, so column i still belongs to d[i].
            for (std::size_t r = 0; r < N; ++r) std::swap(Z[r * N + i], Z[r * N + k]);
        }
    }
}

// Works in place: A passes from matrix to transformation to eigenvectors. Sorting also runs after
// a failed convergence, so the caller must check the status before using d and A.
int eigenRealSym(std::span<double> A, int n, std::span<double> d, std::span<double> e) {
    HouseholderRealSym(A, n, d, e);
    const int status = EigenTridagQLImplicit(d, e, n, A);
    EigenSort(d, A, n);
    return status;
}

}  // namespace skolvar
