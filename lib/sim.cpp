/*
 * Estimates p-values by simulation and computes variances for simulated distances. getyb fills a
 * row-major table of scaled error vectors; the wlssimp functions then reduce a row to its residual
 * sum of squares and return the share of rows above a threshold. The three for_each_rss loops are
 * different routes to the same sums and hand them to a visitor, so the counting functions and the
 * sim_rss functions share the arithmetic. wlssim is a separate path, from distances through
 * transition blocks to variances.
 */
#include "sim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "covariance.h"
#include "lapack.h"

namespace skolvar {

namespace {

// Draws per product block: large enough that the product runs at the BLAS's
// speed, small enough that the block of projections stays in cache.
constexpr int kSimBlock = 1024;

// nsim must be positive because the callers divide by it. npairs may equal nbranch, which leaves
// no residual column and makes the sums 0.
void check_args(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres) {
    SKV_ASSERT(nsim > 0 && nbranch >= 0 && npairs >= nbranch);
    const std::size_t m = static_cast<std::size_t>(npairs);
    SKV_ASSERT(ysim.size() >= static_cast<std::size_t>(nsim) * m);
    SKV_ASSERT(Qres.size() >= static_cast<std::size_t>(npairs - nbranch) * m);
}

// Calls visit(i, rss_i) for every draw in order. The projections of a block
// of draws on all residual columns are one product: row-major ysim read
// column-major is Y^T, so Qres^T Y^T gives, column by column, the ncol
// projections of each draw contiguously.
template <class Visit>
void for_each_rss(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                  Visit visit) {
    // With no residual column the product would have an empty dimension, so the zeros are reported
    // without calling it.
    const int ncol = npairs - nbranch;
    if (ncol == 0) {
        for (int i = 0; i < nsim; ++i) visit(i, 0.0);
        return;
    }
    const std::size_t nc = static_cast<std::size_t>(ncol);
    // Sized for the largest block and reused. 2500 draws run as blocks of 1024, 1024 and 452, the
    // last one filling only the front of the buffer.
    std::vector<double> proj(nc * static_cast<std::size_t>(std::min(kSimBlock, nsim)));
    for (int first = 0; first < nsim; first += kSimBlock) {
        const int b = std::min(kSimBlock, nsim - first);
        const std::size_t np = static_cast<std::size_t>(npairs);
        // The result is ncol x b with leading dimension ncol, so draw j of the block starts at j *
        // ncol. The factor 0.0 makes the product overwrite what the previous block left in proj.
        lapack::gemm(true, false, ncol, b, npairs, 1.0, Qres, npairs,
                     ysim.subspan(static_cast<std::size_t>(first) * np, static_cast<std::size_t>(b) * np), npairs, 0.0,
                     proj, ncol);
        for (int j = 0; j < b; ++j) {
            const double* p = proj.data() + static_cast<std::size_t>(j) * nc;
            double rss = 0;
            for (std::size_t c = 0; c < nc; ++c) rss += p[c] * p[c];
            visit(first + j, rss);
        }
    }
}

// As for_each_rss, through the column space: |y|^2 - |Q1^T y|^2.
template <class Visit>
void for_each_rss_full(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Q,
                       Visit visit) {
    if (npairs == nbranch) {
        // No residual space: every sum is exactly 0, not a rounding residue.
        for (int i = 0; i < nsim; ++i) visit(i, 0.0);
        return;
    }
    const std::size_t np = static_cast<std::size_t>(npairs);
    const std::size_t nb = static_cast<std::size_t>(nbranch);
    // The lower bound of 1 keeps the buffer non-empty when nbranch is 0; then no product is
    // formed, fitted stays 0 and the sum is the full squared length.
    std::vector<double> proj(std::max<std::size_t>(1, nb) * static_cast<std::size_t>(std::min(kSimBlock, nsim)));
    for (int first = 0; first < nsim; first += kSimBlock) {
        const int b = std::min(kSimBlock, nsim - first);
        const auto block = ysim.subspan(static_cast<std::size_t>(first) * np, static_cast<std::size_t>(b) * np);
        // Relies on Q being orthogonal with the design space in its first nbranch columns, so that
        // the squared projections on both parts add up to the squared length. With Q the 2 x 2
        // identity, nbranch 1 and y = (3, 4), total is 25, fitted 9 and rss 16, the square of the
        // residual component 4.
        if (nbranch > 0) lapack::gemm(true, false, nbranch, b, npairs, 1.0, Q, npairs, block, npairs, 0.0, proj, nbranch);
        for (int j = 0; j < b; ++j) {
            const double* y = block.data() + static_cast<std::size_t>(j) * np;
            double total = 0;
            for (std::size_t r = 0; r < np; ++r) total += y[r] * y[r];
            const double* p = proj.data() + static_cast<std::size_t>(j) * nb;
            double fitted = 0;
            for (std::size_t c = 0; c < nb; ++c) fitted += p[c] * p[c];
            double rss = total - fitted;
            // Tested before the clamp below, since infinity less infinity would give NaN where the
            // residual projection may still be infinite and count as above the threshold. A length
            // that overflows from finite components also comes here.
            if (!std::isfinite(total)) {
                // Infinite or undefined components: project on the residual
                // columns themselves so the sum is what they give.
                rss = 0;
                for (std::size_t c = nb; c < np; ++c) {
                    const double* q = Q.data() + c * np;
                    double s = 0;
                    for (std::size_t r = 0; r < np; ++r) s += q[r] * y[r];
                    rss += s * s;
                }
            } else if (rss < 0) {
                rss = 0;  // rounding, for a draw in the column space
            }
            visit(first + j, rss);
        }
    }
}

// One dot product for a residual column and a draw, without blocks or BLAS. The order of summation
// can differ from the blocked product, so sums may differ in their last bits, and a draw lying
// almost on the threshold may be counted differently.
template <class Visit>
void for_each_rss_ref(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                      Visit visit) {
    const std::size_t m = static_cast<std::size_t>(npairs);
    const std::size_t nc = static_cast<std::size_t>(npairs - nbranch);
    for (std::size_t i = 0; i < static_cast<std::size_t>(nsim); ++i) {
        const double* y = ysim.data() + i * m;
        double rss = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            const double* q = Qres.data() + c * m;
            double s = 0;
            for (std::size_t r = 0; r < m; ++r) s += q[r] * y[r];
            rss += s * s;
        }
        visit(static_cast<int>(i), rss);
    }
}

}  // namespace

// With no pairs or no draws it returns before touching rs, so the random stream does not advance.
// Entries of dvar must be positive, as a zero makes the division yield infinite or undefined
// components.
void getyb(RandomStream& rs, int npairs, int nsim, std::span<const double> dvar, std::span<const double> dcov,
           std::span<double> ysim) {
    if (npairs <= 0 || nsim <= 0) return;
    const std::size_t m = static_cast<std::size_t>(npairs);
    SKV_ASSERT(dvar.size() >= m && ysim.size() >= static_cast<std::size_t>(nsim) * m);
    const std::vector<double> mean(m, 0.0);
    rmvnorm(rs, nsim, npairs, mean, dcov, ysim);
    std::vector<double> sd(m);
    // The scaling turns the covariance of components p and q into dcov(p, q) / sqrt(dvar[p] *
    // dvar[q]); with dvar[p] = 4, a drawn 3 becomes 1.5.
    for (std::size_t p = 0; p < m; ++p) sd[p] = std::sqrt(dvar[p]);
    for (std::size_t i = 0; i < static_cast<std::size_t>(nsim); ++i)
        for (std::size_t p = 0; p < m; ++p) ysim[i * m + p] /= sd[p];
}

double wlssimp(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
               std::span<const double> Qres) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    int count = 0;
    // A NaN sum compares false, so it is never counted.
    for_each_rss(nsim, npairs, nbranch, ysim, Qres, [&count, t](int, double rss) { count += rss > t; });
    // The cast comes before the division, which would otherwise be done in integers: 3 of 200
    // draws give 0.015, not 0.
    return static_cast<double>(count) / nsim;
}

double wlssimp_full(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                    std::span<const double> Q) {
    check_args(nsim, npairs, nbranch, ysim, Q);
    // Q needs its full npairs columns here: the first nbranch serve the projection, the others the
    // draws whose length is not finite.
    SKV_ASSERT(Q.size() >= static_cast<std::size_t>(npairs) * static_cast<std::size_t>(npairs));
    int count = 0;
    for_each_rss_full(nsim, npairs, nbranch, ysim, Q, [&count, t](int, double rss) { count += rss > t; });
    return static_cast<double>(count) / nsim;
}

double wlssimp_ref(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                   std::span<const double> Qres) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    int count = 0;
    for_each_rss_ref(nsim, npairs, nbranch, ysim, Qres, [&count, t](int, double rss) { count += rss > t; });
    return static_cast<double>(count) / nsim;
}

void wlssim(int n, const SubstModel& model, std::span<const int> pair_counts, std::span<const int> pair_sites,
            int simwt, int nsim, std::span<const double> dsim, std::span<double> vsim,
            std::span<const TaxonName> taxon_names) {
    if (simwt != 6 && simwt != 7)
        throw InputError("simwt " + std::to_string(simwt) +
                         ": the variances of simulated distances take 6 (observed) or 7 (model) weights\n");
    SKV_ASSERT(n >= 2 && nsim >= 0);
    const std::size_t npairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
    const std::size_t nn = static_cast<std::size_t>(model.nchar) * static_cast<std::size_t>(model.nchar);
    const std::size_t blk = nn * model.rates.size();
    SKV_ASSERT(dsim.size() >= static_cast<std::size_t>(nsim) * npairs);
    SKV_ASSERT(vsim.size() >= static_cast<std::size_t>(nsim) * npairs);
    std::vector<double> P(npairs * blk), dP(npairs * blk);
    // transm_rate takes a further output span; what it leaves there is not read here.
    double unused = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(nsim); ++i) {
        for (std::size_t p = 0; p < npairs; ++p) {
            // The one edge of a two-taxon tree is the edge above taxon 0.
            const std::array<utreec_join, 1> tc = {utreec_join{0, 1, dsim[i * npairs + p], 0}};
            // The blocks of pair p, one per rate class, go to p * blk. P and dP are overwritten
            // for the next row of distances, so the variances of row i must be computed before i
            // advances.
            transm_rate(model, 2, tc, 1, std::span<double>(P).subspan(p * blk, blk),
                        std::span<double>(dP).subspan(p * blk, blk), std::span<double>(&unused, 1));
        }
        // The weight choice is passed as 0 for simwt 6 and 1 for simwt 7, which is why the check
        // at the top lets only these two through.
        varmldistf(model.nchar, n, pair_counts, pair_sites, model.rate_probs, model.freq, P, dP, simwt - 6,
                   vsim.subspan(i * npairs, npairs), taxon_names);
    }
}

namespace detail {

void sim_rss(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
             std::span<double> rss) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    SKV_ASSERT(rss.size() >= static_cast<std::size_t>(nsim));
    // The visitor receives the index over the whole run, not within a block, so values from later
    // blocks land behind the earlier ones.
    for_each_rss(nsim, npairs, nbranch, ysim, Qres, [rss](int i, double v) { rss[i] = v; });
}

void sim_rss_full(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Q,
                  std::span<double> rss) {
    check_args(nsim, npairs, nbranch, ysim, Q);
    SKV_ASSERT(rss.size() >= static_cast<std::size_t>(nsim));
    for_each_rss_full(nsim, npairs, nbranch, ysim, Q, [rss](int i, double v) { rss[i] = v; });
}

void sim_rss_ref(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                 std::span<double> rss) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    SKV_ASSERT(rss.size() >= static_cast<std::size_t>(nsim));
    for_each_rss_ref(nsim, npairs, nbranch, ysim, Qres, [rss](int i, double v) { rss[i] = v; });
}

}  // namespace detail

}  // namespace skolvar
