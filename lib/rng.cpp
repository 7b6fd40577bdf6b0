#include "rng.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "lapack.h"

#include "eigen.h"

namespace skolvar {

double urand(RandomStream& rs) { return rs.next() / 32768.0; }

void rnorm(RandomStream& rs, int n, std::span<double> z) {
    SKV_ASSERT(n >= 0 && z.size() >= static_cast<std::size_t>(n));
    constexpr double two_pi = 6.283185307179586;
    // Box-Muller (1958). A u1 of exactly 0 (chance 1/32768) would give an
    // infinite radius, so that pair is discarded and both uniforms drawn anew.
    auto polar = [&rs](double& r, double& angle) {
        double u1, u2;
        do {
            u1 = urand(rs);
            u2 = urand(rs);
        } while (u1 == 0);
        r = std::sqrt(-2 * std::log(u1));
        angle = two_pi * u2;
    };
    double r, angle;
    for (int i = 0; i < n - 1; i += 2) {
        polar(r, angle);
        z[i] = r * std::sin(angle);
        z[i + 1] = r * std::cos(angle);
    }
    if (n % 2 == 1) {
        polar(r, angle);
        z[n - 1] = r * std::sin(angle);
    }
}

int sqrtmat(int n, std::span<const double> A, std::span<double> S) {
    return sqrtmat_order(n, A, S, kLapackEigenOrder);
}

int sqrtmat_order(int n, std::span<const double> A, std::span<double> S, int lapack_order) {
    if (n <= 0) return 0;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    SKV_ASSERT(A.size() >= nn && S.size() >= nn);
    std::vector<double> U(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(nn));
    std::vector<double> lambda(n);
    if (n >= lapack_order) {
        eigen_sym_lapack(U, n, lambda);
    } else {
        std::vector<double> work(n);
        eigenRealSym(U, n, lambda, work);
    }

    // Every negative eigenvalue is taken as 0, not only those that rounding
    // explains: the square root of the nearest positive semi-definite matrix
    // stays real.
    // lambda then holds the roots.
    int clamped = 0;
    for (double& l : lambda) {
        if (l < 0) {
            l = 0;
            clamped = 1;
        }
        l = std::sqrt(l);
    }

    // S = U diag(sqrt lambda) U^T; W holds U with its columns scaled.
    std::vector<double> W(nn);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) W[i * n + k] = U[i * n + k] * lambda[k];
    // Row-major U and W read column-major are U^T and W^T; U W^T, stored
    // column-major, is S^T = S.
    lapack::gemm(true, false, n, n, n, 1.0, U, n, W, n, 0.0, S, n);
    return clamped;
}

void rmvnorm(RandomStream& rs, int nsamp, int d, std::span<const double> mean, std::span<const double> Sigma,
             std::span<double> out) {
    if (nsamp <= 0 || d <= 0) return;
    const std::size_t nd = static_cast<std::size_t>(d);
    SKV_ASSERT(mean.size() >= nd && Sigma.size() >= nd * nd && out.size() >= static_cast<std::size_t>(nsamp) * nd);

    std::vector<double> S(nd * nd);
    sqrtmat(d, Sigma, S);

    // Samples go in blocks: the normals of a block are drawn sample after
    // sample (d per sample, keeping the order of the stream), then the block
    // is one product out_i = S z_i + mean.
    constexpr int block = 1024;
    std::vector<double> Z(static_cast<std::size_t>(std::min(block, nsamp)) * nd);
    for (int first = 0; first < nsamp; first += block) {
        const int b = std::min(block, nsamp - first);
        const std::size_t base = static_cast<std::size_t>(first) * nd;
        for (int i = 0; i < b; ++i) {
            rnorm(rs, d, std::span(Z).subspan(i * nd, nd));
            std::copy(mean.begin(), mean.begin() + d, out.begin() + static_cast<std::ptrdiff_t>(base + i * nd));
        }
        // Column-major view: the block of out is d x b, Z is d x b, and the
        // row-major S read with 'T' is S itself.
        lapack::gemm(true, false, d, b, d, 1.0, S, d, Z, d, 1.0, out.subspan(base, static_cast<std::size_t>(b) * nd), d);
    }
}

}  // namespace skolvar
