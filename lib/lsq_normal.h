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
#include <span>
#include <vector>

#include "common.h"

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
// Returns false (R then partly written) at an untrustworthy pivot.
template <class Gram>
bool cholesky_upper(std::size_t nb, Gram&& gram, std::span<double> R) {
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
        R[j + nb * j] = std::sqrt(d);
        for (std::size_t i = j + 1; i < nb; ++i) R[i + nb * j] = 0.0;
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

}  // namespace normal_eq

// Work space of the normal-equations fits for m rows and nb columns; a fit
// through it allocates nothing once the run has met its largest count of
// non-zero entries (and, where the Gram matrix is too ill-conditioned, see
// below, its first fallback).
class NormalFitWork {
public:
    NormalFitWork(int m, int nb);
    int rows() const { return m_; }
    int cols() const { return nb_; }

private:
    friend double nnls_normal(int m, int nb, std::span<const double> y, std::span<const double> A,
                              std::span<double> x, NormalFitWork& work);
    friend double ls_normal(int m, int nb, std::span<const double> y, std::span<const double> A,
                            std::span<double> x, NormalFitWork& work);

    // Gram matrix and A^T y of A; returns false when the Cholesky factor
    // cannot be trusted, leaving the caller to fit the full system.
    bool factor(std::span<const double> y, std::span<const double> A);
    double rss_at(std::span<const double> y, std::span<const double> A, std::span<const double> x);

    int m_, nb_;
    bool sparse_ = false;
    std::vector<int> row_start_;  // m+1: rows of the non-zero entries of A
    std::vector<int> col_;        // their columns (as many as the most met)
    std::vector<double> val_;     // their values
    std::vector<double> gram_;    // nb x nb; its upper triangle becomes R
    std::vector<double> aty_;     // nb: A^T y, then R^-T A^T y
    std::vector<double> w_;       // nb: NNLS dual vector
    std::vector<double> zz_;      // m: NNLS work
    std::vector<int> index_;      // nb: NNLS sets
    std::vector<double> full_;    // m x nb copy for the fallback, made on its first use
    std::vector<double> yfull_;   // m copy for the fallback, likewise
};

// Non-negative fit min ||y - A x||, x >= 0: lengths into x (nb), returns the
// residual sum of squares. y and A are left as they are. Same solution as
// gls_eig_opt to rounding; where the Gram matrix is near singular it fits
// the full m-row system by NNLS, as gls_eig_opt does.
double nnls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                   NormalFitWork& work);

// Unconstrained fit min ||y - A x|| (m >= nb): lengths into x, returns the
// residual sum of squares; as simp_qr with lsqr to rounding, falling back to
// a QR of A where the Gram matrix is near singular.
double ls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                 NormalFitWork& work);

}  // namespace skolvar
