// Thin checked wrappers over the Fortran LAPACK and BLAS routines the library
// uses. All matrices are column-major with an explicit leading dimension.
#pragma once

#include <span>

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

}  // namespace skolvar::lapack
