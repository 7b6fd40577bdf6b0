// Simulated p-values of the weighted fit: error vectors drawn under the
// covariance of the distances, scaled like the weighted distances, and counted
// against a tree's statistic by their residual sum of squares.
#pragma once

#include <span>

#include "common.h"
#include "models.h"
#include "rng.h"

namespace skolvar {

// nsim draws into ysim (nsim rows of npairs, row-major) from the normal
// distribution with mean 0 and covariance dcov (npairs x npairs, row-major),
// component p of every row divided by sqrt(dvar[p]). Continues the stream rs.
void getyb(RandomStream& rs, int npairs, int nsim, std::span<const double> dvar, std::span<const double> dcov,
           std::span<double> ysim);

// The share of the nsim rows of ysim whose squared projection on the residual
// space is strictly greater than t. Qres holds the npairs - nbranch residual
// columns of the full orthogonal factor, column c at c*npairs. A sum that is
// not a number never counts. The projections go through one blocked product.
double wlssimp(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
               std::span<const double> Qres);

// The same count from the full orthogonal factor Q (npairs x npairs,
// column-major): the residual sum of squares of a draw is its squared length
// less its squared projection on the nbranch columns that span the design
// matrix, a product about (npairs - nbranch) / nbranch times smaller.
double wlssimp_full(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                    std::span<const double> Q);

// The same count by the plain element loop; the reference for wlssimp.
double wlssimp_ref(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                   std::span<const double> Qres);

// Variances of simulated distances: for each of the nsim rows of dsim
// (npairs distances in pair order, row-major) the variance of every distance
// at those distances into the same row of vsim, weighted by the observed
// pair frequencies (simwt 6) or the model probabilities (simwt 7). Throws
// InputError for another simwt, or for a pair without a comparable site.
void wlssim(int n, const SubstModel& model, std::span<const int> pair_counts, std::span<const int> pair_sites,
            int simwt, int nsim, std::span<const double> dsim, std::span<double> vsim,
            std::span<const TaxonName> taxon_names);

namespace detail {
// The per-draw residual sums of squares behind wlssimp and wlssimp_ref, into
// rss (nsim values); exposed so that the two can be compared draw by draw.
void sim_rss(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
             std::span<double> rss);
void sim_rss_full(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Q,
                  std::span<double> rss);
void sim_rss_ref(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                 std::span<double> rss);
}  // namespace detail

}  // namespace skolvar
