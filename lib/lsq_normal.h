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

#include <span>
#include <vector>

#include "common.h"

namespace skolvar {

// Work space of the normal-equations fits, sized once for m rows and nb
// columns; a fit through it allocates nothing (unless the Gram matrix is too
// ill-conditioned, see below).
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
    std::vector<int> col_;        // their columns
    std::vector<double> val_;     // their values
    std::vector<double> gram_;    // nb x nb; its upper triangle becomes R
    std::vector<double> aty_;     // nb: A^T y, then R^-T A^T y
    std::vector<double> w_;       // nb: NNLS dual vector
    std::vector<double> zz_;      // m: NNLS work
    std::vector<int> index_;      // nb: NNLS sets
    std::vector<double> full_;    // m x nb copy for the fallback
    std::vector<double> yfull_;   // m copy for the fallback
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
