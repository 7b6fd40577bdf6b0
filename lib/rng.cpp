#include "rng.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "eigen.h"
#include "lapack.h"
#include "threads.h"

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

unsigned long RandomStream::jump(unsigned long state, std::uint64_t k) {
    unsigned long mult = kMult, inc = kInc;  // one step
    unsigned long acc_mult = 1, acc_inc = 0;  // the steps taken so far
    while (k > 0) {
        if (k & 1) {
            acc_mult *= mult;
            acc_inc = acc_inc * mult + inc;
        }
        inc = (mult + 1) * inc;  // two of the present steps in one
        mult *= mult;
        k >>= 1;
    }
    return acc_mult * state + acc_inc;
}

namespace {

// Pairs of uniforms scanned per block of the parallel scan.
constexpr std::uint64_t kScanBlock = std::uint64_t{1} << 16;

// Appends to rejected the indices (from 0 at rs's position) of the pairs in
// [first, first + count) whose first uniform is 0, in ascending order.
void scan_pairs(const RandomStream& rs, std::uint64_t first, std::uint64_t count, std::vector<std::uint64_t>& rejected) {
    const std::uint64_t nblocks = (count + kScanBlock - 1) / kScanBlock;
    std::vector<std::vector<std::uint64_t>> found(nblocks);
    threads::parallel_for(static_cast<std::ptrdiff_t>(nblocks), [&](std::ptrdiff_t b) {
        const std::uint64_t lo = first + static_cast<std::uint64_t>(b) * kScanBlock;
        const std::uint64_t hi = std::min(first + count, lo + kScanBlock);
        // The first integer of pair k is integer 2k of the stream.
        RandomStream s = rs.ahead(2 * lo);
        for (std::uint64_t k = lo; k < hi; ++k) {
            if (s.next() == 0) found[static_cast<std::size_t>(b)].push_back(k);
            s.next();
        }
    });
    for (const auto& f : found) rejected.insert(rejected.end(), f.begin(), f.end());
}

}  // namespace

std::uint64_t rnorm_offsets(const RandomStream& rs, int nsamp, int d, std::span<std::uint64_t> starts) {
    SKV_ASSERT(nsamp >= 0 && d >= 0);
    SKV_ASSERT(starts.empty() || starts.size() >= static_cast<std::size_t>(nsamp) + 1);
    // Each call of rnorm takes h pairs that are kept; a pair whose first
    // uniform is 0 is dropped and drawn again from the next pair.
    const std::uint64_t h = (static_cast<std::uint64_t>(d) + 1) / 2;
    const std::uint64_t need = h * static_cast<std::uint64_t>(nsamp);
    std::vector<std::uint64_t> rejected;
    std::uint64_t scanned = 0;
    while (scanned - rejected.size() < need) {
        const std::uint64_t more = need - (scanned - rejected.size());
        scan_pairs(rs, scanned, more, rejected);
        scanned += more;
    }
    if (!starts.empty()) {
        // Call i starts after the pair that is kept as number i*h - 1.
        std::size_t m = 0;
        starts[0] = 0;
        for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(nsamp); ++i) {
            std::uint64_t idx = i * h - 1 + m;
            while (m < rejected.size() && rejected[m] <= idx) {
                ++m;
                ++idx;
            }
            starts[static_cast<std::size_t>(i)] = 2 * (idx + 1);
        }
    }
    return 2 * scanned;
}

int sqrtmat(int n, std::span<const double> A, std::span<double> S) {
    return sqrtmat_order(n, A, S, kLapackEigenOrder);
}

namespace {

// S = U diag(sqrt lambda) U^T from the eigen system (U row-major, columns the
// eigenvectors), negative eigenvalues taken as 0; W is n x n scratch.
int root_from_eigen(int n, std::span<const double> U, std::span<double> lambda, std::span<double> W,
                    std::span<double> S) {
    // Every negative eigenvalue is taken as 0, not only those that rounding
    // explains: the square root of the nearest positive semi-definite matrix
    // stays real.
    // lambda then holds the roots.
    int clamped = 0;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
        double& l = lambda[k];
        if (l < 0) {
            l = 0;
            clamped = 1;
        }
        l = std::sqrt(l);
    }
    // S = U diag(sqrt lambda) U^T; W holds U with its columns scaled.
    const std::size_t un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t k = 0; k < un; ++k) W[i * un + k] = U[i * un + k] * lambda[k];
    // Row-major U and W read column-major are U^T and W^T; U W^T, stored
    // column-major, is S^T = S. A threaded product may split its work by the
    // number of threads and with it the rounding, so the columns go in fixed
    // blocks, each a product on one thread.
    constexpr int kCols = 64;
    const int nblocks = (n + kCols - 1) / kCols;
    threads::parallel_for(nblocks, [&](std::ptrdiff_t b) {
        const int j0 = static_cast<int>(b) * kCols, cols = std::min(kCols, n - j0);
        const std::size_t off = static_cast<std::size_t>(j0) * un, len = static_cast<std::size_t>(cols) * un;
        lapack::gemm(true, false, n, cols, n, 1.0, U, n, W.subspan(off, len), n, 0.0, S.subspan(off, len), n);
    });
    return clamped;
}

}  // namespace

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
    std::vector<double> W(nn);
    return root_from_eigen(n, U, lambda, W, S);
}

int sqrtmat_inplace(int n, std::span<double> A, std::span<double> S, SymEigWork& ws, std::span<double> eigval) {
    if (n <= 0) return 0;
    const std::size_t un = static_cast<std::size_t>(n), nn = un * un;
    SKV_ASSERT(A.size() >= nn && S.size() >= nn && ws.order() == n);
    SKV_ASSERT(eigval.empty() || eigval.size() >= un);
    std::vector<double> lambda(un);
    if (n >= kLapackEigenOrder) {
        SKV_ASSERT(ws.lapack_work.order() == n);
        eigen_sym_lapack(A, n, lambda, ws);
    } else {
        eigenRealSym(A, n, lambda, ws.w);
    }
    if (!eigval.empty()) std::copy(lambda.begin(), lambda.end(), eigval.begin());
    // The eigenvectors now stand in A.
    std::vector<double> W(nn);
    return root_from_eigen(n, A, lambda, W, S);
}

DrawWork::DrawWork(int d, int nslots) : d_(d) {
    SKV_ASSERT(d >= 0 && nslots >= 1);
    z_.resize(static_cast<std::size_t>(nslots));
    for (auto& z : z_) z.resize(static_cast<std::size_t>(d) * kDrawBlock);
}

void rmvnorm_root(RandomStream& rs, int nsamp, int d, std::span<const double> mean, std::span<const double> S,
                  std::span<double> out, DrawWork& work) {
    if (nsamp <= 0 || d <= 0) return;
    const std::size_t nd = static_cast<std::size_t>(d);
    SKV_ASSERT(mean.size() >= nd && S.size() >= nd * nd && out.size() >= static_cast<std::size_t>(nsamp) * nd);
    draw_normal_blocks(rs, nsamp, d, work, [&](int first, int b, int slot) {
        const std::size_t base = static_cast<std::size_t>(first) * nd, len = static_cast<std::size_t>(b) * nd;
        for (int i = 0; i < b; ++i)
            std::copy(mean.begin(), mean.begin() + d, out.begin() + static_cast<std::ptrdiff_t>(base + i * nd));
        // Column-major view: the block of out is d x b, the normals d x b, and
        // the row-major S read with 'T' is S itself.
        lapack::gemm(true, false, d, b, d, 1.0, S, d, work.z(slot), d, 1.0, out.subspan(base, len), d);
    });
}

void rmvnorm(RandomStream& rs, int nsamp, int d, std::span<const double> mean, std::span<const double> Sigma,
             std::span<double> out) {
    if (nsamp <= 0 || d <= 0) return;
    const std::size_t nd = static_cast<std::size_t>(d);
    SKV_ASSERT(mean.size() >= nd && Sigma.size() >= nd * nd && out.size() >= static_cast<std::size_t>(nsamp) * nd);
    std::vector<double> S(nd * nd);
    sqrtmat(d, Sigma, S);
    DrawWork work(d, threads::slots_for(0));
    rmvnorm_root(rs, nsamp, d, mean, S, out, work);
}

}  // namespace skolvar
