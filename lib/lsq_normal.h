// Least-squares fits of branch lengths through the normal equations: the
// nb x nb Gram matrix A^T A and A^T y replace the m-row system, so a fit of
// a tree on many taxa costs little more than the nb x nb problem. The
// non-negative fit runs Lawson & Hanson NNLS on the Cholesky factor R of the
// Gram matrix with right-hand side R^-T A^T y, which has the same objective
// up to a constant; the residual sum of squares is then taken from the
// residuals y - A x over all m rows, so it keeps its digits.
//
// A: m x nb, column-major with leading dimension m (a scaled design matrix);
// it is read, not changed. Sparse matrices (the WLS design matrix: 0/1
// entries divided by standard deviations) are accumulated row by row over
// their non-zero entries; dense ones (the GLS matrix) go through BLAS.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "common.h"
#include "lsq.h"

namespace skolvar {

// The triangular steps of the normal-equations fits (nb x nb column-major).
namespace normal_eq {

// A pivot that keeps less than this share of its diagonal has lost too many
// digits to cancellation: the squared condition of the Gram matrix would show
// in the lengths, so such problems go to the full system instead.
inline constexpr double kPivotShare = 1e-8;

// Cholesky G = R^T R, column by column into the upper triangle of R, the
// strict lower triangle cleared. gram(i, j), i <= j, gives an entry of G; it
// may read R's own place (i, j), which is written only after that read.
// Returns false (R then partly written) at an untrustworthy pivot. When
// min_share is given it receives the smallest share of its diagonal that a
// pivot kept, a measure of how near dependent the columns are.
template <class Gram>
bool cholesky_upper(std::size_t nb, Gram&& gram, std::span<double> R, double* min_share = nullptr) {
    if (min_share) *min_share = 1.0;
    for (std::size_t j = 0; j < nb; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            double s = gram(i, j);
            for (std::size_t k = 0; k < i; ++k) s -= R[k + nb * i] * R[k + nb * j];
            R[i + nb * j] = s / R[i + nb * i];
        }
        const double diag = gram(j, j);
        double d = diag;
        for (std::size_t k = 0; k < j; ++k) d -= R[k + nb * j] * R[k + nb * j];
        if (!(d > kPivotShare * diag) || !std::isfinite(d)) return false;
        if (min_share && d < *min_share * diag) *min_share = d / diag;
        R[j + nb * j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < nb; ++i) R[i + nb * j] = 0.0;
    }
    return true;
}

// The factor of cholesky_upper, to the last bit, of a Gram matrix whose upper
// triangle is already in R (the strict lower triangle is cleared). Every
// entry gets the same subtractions in the same order, but they are made a
// row of R at a time, so that one step runs across a whole column instead of
// along a chain of dependent subtractions. work: 2 nb doubles.
inline bool cholesky_in_place(std::size_t nb, std::span<double> R, std::span<double> work,
                              double* min_share = nullptr) {
    double* diag = work.data();
    double* row = work.data() + nb;
    for (std::size_t j = 0; j < nb; ++j) {
        diag[j] = R[j + nb * j];
        for (std::size_t i = j + 1; i < nb; ++i) R[i + nb * j] = 0.0;
    }
    if (min_share) *min_share = 1.0;
    for (std::size_t k = 0; k < nb; ++k) {
        const double d = R[k + nb * k];
        if (!(d > kPivotShare * diag[k]) || !std::isfinite(d)) return false;
        if (min_share && d < *min_share * diag[k]) *min_share = d / diag[k];
        const double rkk = std::sqrt(d);
        R[k + nb * k] = rkk;
        for (std::size_t j = k + 1; j < nb; ++j) row[j] = R[k + nb * j] = R[k + nb * j] / rkk;
        for (std::size_t j = k + 1; j < nb; ++j) {
            const double rkj = row[j];
            double* col = R.data() + nb * j;
            for (std::size_t i = k + 1; i <= j; ++i) col[i] -= row[i] * rkj;
        }
    }
    return true;
}

// Solves R^T c = b in place (b becomes c).
inline void solve_upper_transposed(std::size_t nb, std::span<const double> R, std::span<double> b) {
    for (std::size_t j = 0; j < nb; ++j) {
        double s = b[j];
        for (std::size_t k = 0; k < j; ++k) s -= R[k + nb * j] * b[k];
        b[j] = s / R[j + nb * j];
    }
}

// Solves R x = c.
inline void solve_upper(std::size_t nb, std::span<const double> R, std::span<const double> c, std::span<double> x) {
    for (std::size_t i = nb; i-- > 0;) {
        double s = c[i];
        for (std::size_t j = i + 1; j < nb; ++j) s -= R[i + nb * j] * x[j];
        x[i] = s / R[i + nb * i];
    }
}

// A non-negative fit can only lose to its unconstrained fit: both minimise
// the same sum of squares, one under constraints. So a fit whose unconstrained
// statistic already exceeds what it would have to beat need not be made.
// That statistic is yy - cc (yy = ||y||^2 over the m rows, cc = ||c||^2 for
// c = R^-T A^T y). The difference cancels, so its rounding scales with yy,
// and with the condition of the Gram matrix, which the factor's smallest
// pivot share tells; the margin covers both many times over, so no fit that
// could beat must_beat is ever skipped. Never true for an infinite or NaN
// must_beat.
inline bool cannot_beat(double yy, double cc, double min_share, std::size_t m, std::size_t nb, double must_beat) {
    const double eps = std::numeric_limits<double>::epsilon();
    const double kappa2 = static_cast<double>(nb) / min_share;  // about the squared condition, times nb
    const double rows = static_cast<double>(m);
    const double rounding = eps * (kappa2 + 2.0 * rows * std::sqrt(kappa2) + 2.0 * rows) * yy;
    return yy - cc - 1e3 * rounding - 1e-9 * yy > must_beat;
}

}  // namespace normal_eq

// The statistic a fit hands back when it was skipped because it cannot beat
// the statistic it was given: it never improves on a search's best nor
// enters its list of best trees.
inline constexpr double kSkippedFit = std::numeric_limits<double>::infinity();

// Work space of the normal-equations fits for m rows and nb columns; a fit
// through it allocates nothing once the run has met its largest count of
// non-zero entries (and, where the Gram matrix is too ill-conditioned, see
// below, its first fallback).
class NormalFitWork {
public:
    NormalFitWork(int m, int nb);
    int rows() const { return m_; }
    int cols() const { return nb_; }
    // The unconstrained statistic yy - cc of the last fit that was factored
    // with a must_beat (NaN before any): the bound that decided whether its
    // NNLS ran.
    double lower_bound() const { return lower_; }

private:
    friend double nnls_normal(int m, int nb, std::span<const double> y, std::span<const double> A,
                              std::span<double> x, NormalFitWork& work, double must_beat);
    friend double ls_normal(int m, int nb, std::span<const double> y, std::span<const double> A,
                            std::span<double> x, NormalFitWork& work);
    friend double nnls_normal_wls(int m, int nb, std::span<const double> y, std::span<const int> Xmat,
                                  std::span<const double> sd, std::span<double> x, NormalFitWork& work,
                                  double must_beat);
    friend double ls_normal_wls(int m, int nb, std::span<const double> y, std::span<const int> Xmat,
                                std::span<const double> sd, std::span<double> x, NormalFitWork& work);
    friend double nnls_normal_tree(int n, std::span<const double> y, std::span<const utreec_join> tc,
                                   std::span<const double> sd, std::span<double> x, NormalFitWork& work,
                                   double must_beat);
    friend double ls_normal_tree(int n, std::span<const double> y, std::span<const utreec_join> tc,
                                 std::span<const double> sd, std::span<double> x, NormalFitWork& work);

    // The matrix of the next fit: A itself, or the design Xmat, or that of
    // the tree tc, with row q divided by sd[q]. Either way a matrix with few
    // non-zero entries is held as row lists, and its dense form is at hand
    // (dense()).
    void load(std::span<const double> A);
    void load(std::span<const int> Xmat, std::span<const double> sd);
    void load(std::span<const utreec_join> tc, std::span<const double> sd);
    std::span<const double> dense();
    // Gram matrix and A^T y of the loaded matrix; returns false when the
    // Cholesky factor cannot be trusted, leaving the caller to fit the full
    // system.
    bool factor(std::span<const double> y);
    double rss_at(std::span<const double> y, std::span<const double> x);
    double nnls_loaded(std::span<const double> y, std::span<double> x, double must_beat);
    double ls_loaded(std::span<const double> y, std::span<double> x);

    int m_, nb_;
    bool sparse_ = false;
    double min_share_ = 1.0;  // of the last factor
    double lower_ = std::numeric_limits<double>::quiet_NaN();
    std::span<const double> A_;          // the loaded matrix when given dense
    std::span<const int> Xmat_;          // or the design and its divisors
    std::span<const double> sd_;
    std::span<const utreec_join> tree_tc_;  // or the tree whose design it is
    bool dense_made_ = false;            // dense_ holds the design divided
    std::vector<int> row_start_;  // m+1: rows of the non-zero entries of A
    std::vector<int> col_;        // their columns (as many as the most met)
    std::vector<double> val_;     // their values
    std::vector<double> gram_;    // nb x nb; its upper triangle becomes R
    std::vector<double> chol_work_;  // 2 nb
    std::vector<double> aty_;     // nb: A^T y, then R^-T A^T y
    std::vector<double> w_;       // nb: NNLS dual vector
    std::vector<double> zz_;      // m: NNLS work
    std::vector<int> index_;      // nb: NNLS sets
    std::vector<double> dense_;   // m x nb: a design divided, made when first needed
    std::optional<DesignRows> tree_rows_;  // the rows of a tree's design, for the fits of a tree
    std::vector<int> tree_X_;     // m x nb: that design, made only where the dense form is needed
    std::vector<double> full_;    // m x nb copy for the fallback, made on its first use
    std::vector<double> yfull_;   // m copy for the fallback, likewise
};

// Non-negative fit min ||y - A x||, x >= 0: lengths into x (nb), returns the
// residual sum of squares. y and A are left as they are. Same solution as
// gls_eig_opt to rounding; where the Gram matrix is near singular it fits
// the full m-row system by NNLS, as gls_eig_opt does. When the statistic
// would exceed must_beat (normal_eq::cannot_beat), the NNLS is skipped: x is
// not written and the result is kSkippedFit; the near-singular route always
// fits in full.
double nnls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                   NormalFitWork& work, double must_beat = kSkippedFit);

// Unconstrained fit min ||y - A x|| (m >= nb): lengths into x, returns the
// residual sum of squares; as simp_qr with lsqr to rounding, falling back to
// a QR of A where the Gram matrix is near singular.
double ls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                 NormalFitWork& work);

// The fits of nnls_normal and ls_normal, to the last bit, on the weighted
// design matrix A[q + m c] = Xmat[q + m c] / sd[q] (Xmat: 0/1, m x nb,
// column-major; sd: m positive finite numbers), without making A: its row
// lists come straight from Xmat.
double nnls_normal_wls(int m, int nb, std::span<const double> y, std::span<const int> Xmat,
                       std::span<const double> sd, std::span<double> x, NormalFitWork& work,
                       double must_beat = kSkippedFit);
double ls_normal_wls(int m, int nb, std::span<const double> y, std::span<const int> Xmat,
                     std::span<const double> sd, std::span<double> x, NormalFitWork& work);

// The same fits on the design matrix of the tree code tc itself (create_Xmat
// of tc, n taxa: m = npairs, nb = nbranch), its row lists made from the
// tree's paths in about as many steps as they have entries.
double nnls_normal_tree(int n, std::span<const double> y, std::span<const utreec_join> tc,
                        std::span<const double> sd, std::span<double> x, NormalFitWork& work,
                        double must_beat = kSkippedFit);
double ls_normal_tree(int n, std::span<const double> y, std::span<const utreec_join> tc,
                      std::span<const double> sd, std::span<double> x, NormalFitWork& work);

}  // namespace skolvar
