#include "whiten.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

#include "lapack.h"
#include "threads.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// a . b over n entries in four interleaved partial sums, added in a fixed
// order: faster than one chain of additions and still the same bits
// wherever the arrays lie.
double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += a[k] * b[k];
        s1 += a[k + 1] * b[k + 1];
        s2 += a[k + 2] * b[k + 2];
        s3 += a[k + 3] * b[k + 3];
    }
    for (; k < n; ++k) s0 += a[k] * b[k];
    return (s0 + s1) + (s2 + s3);
}

// Cholesky by rows into the lower triangle of the row-major C (the same
// numbers that dpotrf's upper triangle in column-major terms holds).
bool cholesky_rows(std::span<double> C, std::size_t P) {
    for (std::size_t i = 0; i < P; ++i) {
        double* Li = C.data() + i * P;
        for (std::size_t j = 0; j <= i; ++j) {
            const double* Lj = C.data() + j * P;
            const double s = Li[j] - dot(Li, Lj, j);
            if (j < i) {
                Li[j] = s / Lj[j];
            } else {
                if (!(s > 0.0)) return false;
                Li[i] = std::sqrt(s);
            }
        }
    }
    return true;
}

}  // namespace

double numerically_zero_share(int npairs) { return static_cast<double>(npairs) * DBL_EPSILON; }

CholWork::CholWork(int P) : P_(P), diag_(sz(P)), work_(3 * sz(P)), iwork_(sz(P)) { SKV_ASSERT(P >= 1); }

bool chol_cov(std::span<double> C, int P, CholWork& w) {
    SKV_ASSERT(P == w.P_ && C.size() >= sz(P) * sz(P));
    const std::size_t uP = sz(P);
    w.rcond_ = 0.0;
    // dpocon needs the 1-norm of C itself: the largest absolute row sum.
    double anorm = 0.0;
    for (std::size_t i = 0; i < uP; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < uP; ++j) s += std::abs(C[i * uP + j]);
        if (!(s <= anorm)) anorm = s;  // a NaN row sum is kept
    }
    if (!std::isfinite(anorm)) return false;
    for (std::size_t i = 0; i < uP; ++i) w.diag_[i] = C[i * uP + i];

    const bool ok = P >= kLapackEigenOrder ? lapack::potrf_upper(P, C, P) == 0 : cholesky_rows(C, uP);
    if (ok) w.rcond_ = lapack::pocon_upper(P, C, P, anorm, w.work_, w.iwork_);
    // A NaN condition number fails the test too.
    if (ok && w.rcond_ > numerically_zero_share(P)) return true;

    // Undo: the strict upper triangle still holds the covariance.
    for (std::size_t i = 0; i < uP; ++i) {
        for (std::size_t j = 0; j < i; ++j) C[i * uP + j] = C[j * uP + i];
        C[i * uP + i] = w.diag_[i];
    }
    return false;
}

void forward_solve(int P, std::span<const double> L, std::span<const double> x, std::span<double> z) {
    const std::size_t uP = sz(P);
    SKV_ASSERT(L.size() >= uP * uP && x.size() >= uP && z.size() >= uP);
    std::size_t first = 0;
    while (first < uP && x[first] == 0.0) z[first++] = 0.0;
    // Eight rows at a time: their sums over the columns before the block share
    // each load of z (two interleaved partial sums per row); the rest of each
    // sum, inside the block, follows in column order.
    constexpr std::size_t kRows = 8;
    for (std::size_t i0 = first; i0 < uP; i0 += kRows) {
        const std::size_t rows = std::min(kRows, uP - i0);
        const double* Lr[kRows];
        for (std::size_t r = 0; r < kRows; ++r) Lr[r] = L.data() + (i0 + std::min(r, rows - 1)) * uP;
        double a0[kRows] = {}, a1[kRows] = {};
        std::size_t j = first;
        for (; j + 2 <= i0; j += 2) {
            const double z0 = z[j], z1 = z[j + 1];
            for (std::size_t r = 0; r < kRows; ++r) {
                a0[r] += Lr[r][j] * z0;
                a1[r] += Lr[r][j + 1] * z1;
            }
        }
        if (j < i0)
            for (std::size_t r = 0; r < kRows; ++r) a0[r] += Lr[r][j] * z[j];
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = i0 + r;
            double s = a0[r] + a1[r];
            for (std::size_t k = i0; k < i; ++k) s += Lr[r][k] * z[k];
            z[i] = (x[i] - s) / Lr[r][i];
        }
    }
}

void whiten_y(int P, std::span<const double> L, std::span<const double> y, std::span<double> ys) {
    forward_solve(P, L, y, ys);
}

void whiten_X(int P, int B, std::span<const double> L, std::span<const int> X, std::span<double> Xs) {
    const std::size_t uP = sz(P), uB = sz(B);
    SKV_ASSERT(L.size() >= uP * uP && X.size() >= uP * uB && Xs.size() >= uP * uB);
    // One column per thread at a time, each solved as forward_solve solves it
    // (BLAS dtrsm would change its last bits with the number of threads).
    threads::parallel_for(static_cast<std::ptrdiff_t>(uB), [&](std::ptrdiff_t c) {
        const auto col = Xs.subspan(sz(static_cast<int>(c)) * uP, uP);
        for (std::size_t i = 0; i < uP; ++i) col[i] = static_cast<double>(X[i + uP * sz(static_cast<int>(c))]);
        forward_solve(P, L, col, col);
    });
}

}  // namespace skolvar
