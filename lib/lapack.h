// Thin checked wrappers over the Fortran LAPACK and BLAS routines the library
// uses. All matrices are column-major with an explicit leading dimension.
//
// OpenBLAS's own threads change the last bits of a result with their number,
// and small eigenvalues or a large condition number carry those bits into the
// statistics. So every routine here runs on its caller's thread alone, but
// for potrf_upper and syrk_upper, which split their work into tiles of fixed
// size on the threads: no result depends on the number of threads. Callers
// that need a large product on many threads split it into fixed blocks.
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
// dimension k (dsyrk, by tiles on the available threads, the same bits for
// any number of them); the strict lower triangle of C is not touched.
void syrk_upper(bool transpose, int n, int k, double alpha, std::span<const double> a, int lda, double beta,
                std::span<double> c, int ldc);

// Scratch of syevd for one order n, sized once by a workspace query so that
// repeated decompositions of the same order allocate nothing. Divide and
// conquer needs about 2 n^2 doubles of it.
class SyevdWork {
public:
    explicit SyevdWork(int n);
    int order() const { return n_; }

private:
    friend void syevd(std::span<double> a, int n, std::span<double> w, SyevdWork& ws);
    int n_;
    std::vector<double> work_;
    std::vector<int> iwork_;
};

// All eigenvalues (ascending, into w) and unit eigenvectors of the symmetric
// n x n matrix a (dsyevd, divide and conquer): the upper triangle of a is read
// in column-major terms, and a is overwritten by the eigenvectors as its
// columns (column-major).
void syevd(std::span<double> a, int n, std::span<double> w, SyevdWork& ws);

// Cholesky factorization A = U^T U of the symmetric n x n matrix a (dpotrf,
// by tiles of fixed size on the available threads, the same bits for any
// number of them): the upper triangle of a (column-major terms) is read and
// overwritten by U; the strict lower triangle is not touched. Returns 0, or
// k > 0 when the leading minor of order k is not positive definite (U is
// then incomplete).
int potrf_upper(int n, std::span<double> a, int lda);

// Estimate of the reciprocal condition number, in the 1-norm, of the matrix
// whose factor U potrf_upper left in a (dpocon); anorm is the 1-norm of that
// matrix. work: 3n doubles, iwork: n ints.
double pocon_upper(int n, std::span<const double> a, int lda, double anorm, std::span<double> work,
                   std::span<int> iwork);

}  // namespace skolvar::lapack

namespace skolvar {

// Order from which eigen_sym_fast hands a matrix to LAPACK; smaller ones go
// to eigenRealSym. Both give the same eigen system to rounding.
constexpr int kLapackEigenOrder = 64;

// Workspace of eigen_sym_lapack and eigen_sym_fast for one order n.
// Below kLapackEigenOrder no LAPACK workspace is made until eigen_sym_lapack
// asks for one.
struct SymEigWork {
    explicit SymEigWork(int n);
    int order() const { return n_; }
    lapack::SyevdWork lapack_work;
    std::vector<double> w;  // n eigenvalues, ascending; the QL route's work vector below kLapackEigenOrder
private:
    int n_;
};

// The contract of eigenRealSym through LAPACK: A is n x n row-major (its
// lower triangle is read); on return its columns are the unit eigenvectors
// and d holds the eigenvalues in descending order. Throws NumericalError when
// LAPACK reports a failure.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d, SymEigWork& ws);
// The same with a workspace of its own.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d);

// eigenRealSym's contract (columns of A the eigenvectors, d descending),
// through LAPACK for the large covariance matrices of the distances; below
// kLapackEigenOrder by eigenRealSym itself, so that small problems never
// depend on the number of threads of LAPACK.
void eigen_sym_fast(std::span<double> A, int n, std::span<double> d);
// The same with the caller's workspace (of order n).
void eigen_sym_fast(std::span<double> A, int n, std::span<double> d, SymEigWork& ws);

}  // namespace skolvar
