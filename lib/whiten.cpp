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

// Rows of the forward substitution are solved eight at a time: their sums
// over the entries solved before the block share each load of z (two
// interleaved partial sums per row); the rest of each sum, inside the block,
// follows in column order. Blocks start at multiples of kRows, so the order
// of every sum depends only on the row and on the first non-zero entry f of
// the right-hand side.
constexpr std::size_t kRows = 8;

std::size_t leading_zeros(const double* x, std::size_t n) {
    std::size_t f = 0;
    while (f < n && x[f] == 0.0) ++f;
    return f;
}

// Rows i0 .. i0+rows-1 of L z = x, the entries of z before i0 solved (and
// those before f zero); x and z may be the same array.
void solve_rows(const double* L, std::size_t P, std::size_t i0, std::size_t rows, std::size_t f, const double* x,
                double* z) {
    const double* Lr[kRows];
    for (std::size_t r = 0; r < kRows; ++r) Lr[r] = L + (i0 + std::min(r, rows - 1)) * P;
    double a0[kRows] = {}, a1[kRows] = {};
    std::size_t j = f;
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
        if (i < f) continue;
        double s = a0[r] + a1[r];
        for (std::size_t k = std::max(i0, f); k < i; ++k) s += Lr[r][k] * z[k];
        z[i] = (x[i] - s) / Lr[r][i];
    }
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
    const std::size_t f = leading_zeros(x.data(), uP);
    std::fill(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(f), 0.0);
    for (std::size_t i0 = f / kRows * kRows; i0 < uP; i0 += kRows)
        solve_rows(L.data(), uP, i0, std::min(kRows, uP - i0), f, x.data(), z.data());
}

void whiten_y(int P, std::span<const double> L, std::span<const double> y, std::span<double> ys) {
    forward_solve(P, L, y, ys);
}

void whiten_X(int P, int B, std::span<const double> L, std::span<const int> X, std::span<double> Xs) {
    const std::size_t uP = sz(P), uB = sz(B);
    SKV_ASSERT(L.size() >= uP * uP && X.size() >= uP * uB && Xs.size() >= uP * uB);
    for (std::size_t i = 0; i < uP * uB; ++i) Xs[i] = static_cast<double>(X[i]);
    // forward_solve of every column, a group of columns at a time so that
    // each block of rows of L is read once for all of them; each group is
    // solved by one thread, so the result is that of forward_solve column by
    // column whatever the number of threads (BLAS dtrsm would change its last
    // bits with it).
    constexpr std::size_t kGroup = 16;
    const std::size_t groups = (uB + kGroup - 1) / kGroup;
    threads::parallel_for(static_cast<std::ptrdiff_t>(groups), [&](std::ptrdiff_t g) {
        const std::size_t c0 = sz(static_cast<int>(g)) * kGroup, c1 = std::min(uB, c0 + kGroup);
        std::array<std::size_t, kGroup> first{};
        std::size_t start = uP;
        for (std::size_t c = c0; c < c1; ++c) {
            first[c - c0] = leading_zeros(Xs.data() + c * uP, uP);
            start = std::min(start, first[c - c0] / kRows * kRows);
        }
        for (std::size_t i0 = start; i0 < uP; i0 += kRows) {
            const std::size_t rows = std::min(kRows, uP - i0);
            for (std::size_t c = c0; c < c1; ++c) {
                if (i0 + rows <= first[c - c0]) continue;
                double* z = Xs.data() + c * uP;
                solve_rows(L.data(), uP, i0, rows, first[c - c0], z, z);
            }
        }
    });
}

void invert_factor(int P, std::span<double> C) {
    const std::size_t uP = sz(P);
    SKV_ASSERT(C.size() >= uP * uP);
    // Column p of L^-1 solves L z = e_p and is zero above p. The diagonal of
    // L is read by every solve, so W's diagonal is written after all of them.
    std::vector<double> wdiag(uP);
    const int nslots = threads::slots_for(0);
    std::vector<std::vector<double>> x(sz(nslots), std::vector<double>(uP)), z(x);
    threads::parallel_for_slots(static_cast<std::ptrdiff_t>(uP), nslots, [&](std::ptrdiff_t pi, int slot) {
        const std::size_t p = sz(static_cast<int>(pi));
        std::vector<double>& xs = x[sz(slot)];
        std::vector<double>& zs = z[sz(slot)];
        std::fill(xs.begin(), xs.end(), 0.0);
        xs[p] = 1.0;
        forward_solve(P, C, xs, zs);
        wdiag[p] = zs[p];
        std::copy(zs.begin() + static_cast<std::ptrdiff_t>(p + 1), zs.end(),
                  C.begin() + static_cast<std::ptrdiff_t>(p * uP + p + 1));
    });
    for (std::size_t p = 0; p < uP; ++p) C[p * uP + p] = wdiag[p];
}

}  // namespace skolvar
