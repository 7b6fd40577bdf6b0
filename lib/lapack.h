// Thin checked wrappers over the Fortran LAPACK and BLAS routines the library
// uses. All matrices are column-major with an explicit leading dimension.
#pragma once

#include <span>
#include <vector>

#include "common.h"

namespace skolvar::lapack {

// QR factorization of the m x n matrix a (dgeqrf): R on and above the
// diagonal, the Householder vectors below it, their scalars in tau (min(m,n)).
void geqrf(int m, int n, std::span<double> a, int lda, std::span<double> tau);

// Forms in a the m x n matrix with orthonormal columns defined by the first k
// reflectors that geqrf left in a and tau (dorgqr); n may exceed k.
void orgqr(int m, int n, int k, std::span<double> a, int lda, std::span<const double> tau);

// y = alpha * op(A) x + beta * y for the m x n matrix A (dgemv), unit strides.
void gemv(bool transpose, int m, int n, double alpha, std::span<const double> a, int lda, std::span<const double> x,
          double beta, std::span<double> y);

// C = alpha * op(A) op(B) + beta * C, C m x n, inner dimension k (dgemm).
void gemm(bool transpose_a, bool transpose_b, int m, int n, int k, double alpha, std::span<const double> a, int lda,
          std::span<const double> b, int ldb, double beta, std::span<double> c, int ldc);

// Upper triangle of C = alpha * op(A) op(A)^T + beta * C, C n x n, inner
// dimension k (dsyrk); the strict lower triangle of C is not touched.
void syrk_upper(bool transpose, int n, int k, double alpha, std::span<const double> a, int lda, double beta,
                std::span<double> c, int ldc);

// Scratch of syevr for one order n, sized once by a workspace query so that
// repeated decompositions of the same order allocate nothing.
class SyevrWork {
public:
    explicit SyevrWork(int n);
    int order() const { return n_; }

private:
    friend void syevr(std::span<double> a, int n, std::span<double> w, std::span<double> z, SyevrWork& ws);
    int n_;
    std::vector<double> work_;
    std::vector<int> iwork_;
    std::vector<int> isuppz_;
};

// All eigenvalues (ascending, into w) and unit eigenvectors (columns of the
// column-major n x n z) of the symmetric n x n matrix a (dsyevr, MRRR); the
// upper triangle of a is read in column-major terms and a is destroyed.
void syevr(std::span<double> a, int n, std::span<double> w, std::span<double> z, SyevrWork& ws);

}  // namespace skolvar::lapack

namespace skolvar {

// Workspace of eigen_sym_lapack for one order n.
struct SymEigWork {
    explicit SymEigWork(int n);
    lapack::SyevrWork lapack_work;
    std::vector<double> z;  // n x n eigenvectors as LAPACK leaves them
    std::vector<double> w;  // n eigenvalues, ascending
};

// The contract of eigenRealSym through LAPACK: A is n x n row-major (its
// lower triangle is read); on return its columns are the unit eigenvectors
// and d holds the eigenvalues in descending order. Throws NumericalError when
// LAPACK reports a failure.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d, SymEigWork& ws);
// The same with a workspace of its own.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d);

// Order from which eigen_sym_fast hands a matrix to LAPACK; smaller ones go
// to eigenRealSym. Both give the same eigen system to rounding.
constexpr int kLapackEigenOrder = 64;
// eigenRealSym's contract (columns of A the eigenvectors, d descending),
// through LAPACK for the large covariance matrices of the distances.
void eigen_sym_fast(std::span<double> A, int n, std::span<double> d);

}  // namespace skolvar
