// GLS weights from the Cholesky factor of the covariance of the distances.
//
// With every eigen-component kept, the GLS statistic (y - Xb)^T C^-1 (y - Xb)
// and the fitted lengths depend on C only through its inverse. Any W with
// W^T W = C^-1 whitens the system: the eigen transform Lambda^-1/2 E^T does,
// and so does L^-1 for C = L L^T; the two differ by an orthogonal factor,
// which a least-squares fit does not see. The factor costs about a twentieth
// of the decomposition.
//
// Layout: C is P x P row-major (pair order). The factor is made in place:
// the row-major lower triangle (diagonal included) becomes L, the strict
// upper triangle keeps the covariance, so a rejected factor can be undone
// without a second P x P matrix.
#pragma once

#include <span>
#include <vector>

#include "common.h"

namespace skolvar {

// Share of the largest eigenvalue at or below which an eigenvalue of the
// covariance of npairs distances counts as zero (npairs * DBL_EPSILON); the
// factor route accepts a covariance only when its reciprocal condition
// number lies above the same share.
double numerically_zero_share(int npairs);

// Scratch of chol_cov for one order P.
class CholWork {
public:
    explicit CholWork(int P);
    int order() const { return P_; }
    // The reciprocal condition number of the last factor made (0 when it failed before).
    double rcond() const { return rcond_; }

private:
    friend bool chol_cov(std::span<double> C, int P, CholWork& w);
    int P_;
    double rcond_ = 0.0;
    std::vector<double> diag_;  // P: the covariance's diagonal, to undo a factor
    std::vector<double> work_;  // 3P
    std::vector<int> iwork_;    // P
};

// Factors the covariance C in place (C = L L^T, see the layout above) and
// returns true; returns false with C as it was when C is not positive
// definite, or its reciprocal condition number (dpocon, 1-norm) is at or
// below numerically_zero_share(P). LAPACK dpotrf from order
// kLapackEigenOrder on, a plain loop below it.
bool chol_cov(std::span<double> C, int P, CholWork& w);

// z = L^-1 x by forward substitution in row order (L: the lower triangle of
// the P x P row-major factor). Entry i depends on x only from its first
// non-zero entry on; the sums run in a fixed order, so a result depends on
// nothing but L and x. x and z may be the same array.
void forward_solve(int P, std::span<const double> L, std::span<const double> x, std::span<double> z);

// ys (P) = L^-1 y: the distances in pair order, whitened.
void whiten_y(int P, std::span<const double> L, std::span<const double> y, std::span<double> ys);

// Xs (P x B, column-major, leading dimension P) = L^-1 X for the 0/1 design
// matrix X (P x B, column-major): forward_solve of each column, bit for bit,
// the columns spread over the available threads.
void whiten_X(int P, int B, std::span<const double> L, std::span<const int> X, std::span<double> Xs);

// Turns the factor that chol_cov left in C into W = L^-T for GlsFit's
// columns: on return row p of the upper triangle of C (entries (p, i),
// i >= p, the diagonal included) holds column p of L^-1, so that
// L^-1 x = the sum of rows p of W over the non-zero x_p = 1 of a 0/1 x. The
// covariance that the upper triangle kept is lost, and C no longer holds a
// factor for whiten_y or whiten_X. Columns are solved on the available
// threads, each by forward_solve on one thread.
void invert_factor(int P, std::span<double> C);

}  // namespace skolvar
