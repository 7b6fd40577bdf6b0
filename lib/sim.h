// Simulated p-values of the weighted fit: error vectors drawn under the
// covariance of the distances, scaled like the weighted distances, and counted
// against a tree's statistic by their residual sum of squares.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common.h"
#include "models.h"
#include "rng.h"

namespace skolvar {

// nsim draws into ysim (nsim rows of npairs, row-major) from the normal
// distribution with mean 0 and covariance dcov (npairs x npairs, row-major),
// component p of every row divided by sqrt(dvar[p]). Continues the stream rs.
void getyb(RandomStream& rs, int npairs, int nsim, std::span<const double> dvar, std::span<const double> dcov,
           std::span<double> ysim);

// Scratch of the simulated p-values for npairs distances and nbranch edges,
// one set for each of nslots threads: made once per run.
class SimWork {
public:
    SimWork(int npairs, int nbranch, int nslots);
    int slots() const { return draws.slots(); }

    // After wlssimp_drawn: every component of every draw was a finite number.
    bool draws_finite() const;

    DrawWork draws;                         // the standard normals of a block
    std::vector<std::vector<double>> y;     // per slot: a block of scaled draws
    std::vector<std::vector<double>> proj;  // per slot: their projections
    std::vector<int> counts;                // per block: draws above the statistic
    std::vector<char> finite;               // per block of wlssimp_drawn: its draws all finite
};

// getyb from the root S (npairs x npairs) of dcov (sqrtmat of it) and the
// standard deviations sd (sqrt of dvar): the same draws, bit for bit.
void getyb_root(RandomStream& rs, int npairs, int nsim, std::span<const double> sd, std::span<const double> S,
                std::span<double> ysim, SimWork& work);

// The p-value that getyb_root followed by wlssimp_full gives, bit for bit and
// with the stream left at the same place, without keeping the draws: each
// block of draws is counted as soon as it is made. For draws that serve a
// single tree.
double wlssimp_drawn(RandomStream& rs, int nsim, int npairs, int nbranch, double t, std::span<const double> sd,
                     std::span<const double> S, std::span<const double> Q, SimWork& work);

// Throws InputError("<source> is not positive semi-definite: ...\n") when
// the eigenvalues eigval of a covariance of npairs = eigval.size() distances
// hold one below -npairs x DBL_EPSILON x the largest (what rounding leaves of
// a 0 eigenvalue, as for the GLS weights, on the negative side): no normal
// draws have such a covariance, and its root would quietly drop that part.
// An eigenvalue that is not a number is left to require_finite_draws.
void require_drawable_covariance(std::span<const double> eigval, const std::string& source);

// Throws InputError("<source> gives simulated draws that are not finite
// numbers: ...\n") unless every entry of ysim is finite, or (second form)
// unless work.draws_finite() after wlssimp_drawn: such draws never count, so
// every p-value would be 0.
void require_finite_draws(std::span<const double> ysim, const std::string& source);
void require_finite_draws(const SimWork& work, const std::string& source);

// The share of the nsim rows of ysim whose squared projection on the residual
// space is strictly greater than t. Qres holds the npairs - nbranch residual
// columns of the full orthogonal factor, column c at c*npairs. A sum that is
// not a number never counts. The projections go through one blocked product.
double wlssimp(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
               std::span<const double> Qres);

// The same count from the thin orthogonal factor Q (npairs x nbranch,
// column-major, as simp_qr_thin gives it; the first nbranch columns of the
// full factor serve as well): the residual sum of squares of a draw is its
// squared length less its squared projection on the columns that span the
// design matrix, a product about (npairs - nbranch) / nbranch times smaller.
// A draw whose length is not finite takes the length of its residual vector
// instead: a draw with a component that is not a number, or is infinite,
// never counts. Blocks of draws run on several threads.
double wlssimp_full(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                    std::span<const double> Q);
double wlssimp_full(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                    std::span<const double> Q, SimWork& work);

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
