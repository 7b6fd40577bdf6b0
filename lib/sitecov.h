// Per-site score covariance of the ML distances: a sandwich estimate from the
// first and second derivatives, in the pair's distance, of the log probability
// of the pair's two states at each site.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Site terms of one pair. codes_i, codes_j: the L codes of the lower- and
// higher-index taxon; P, dP, d2P: the pair's nrate pmat blocks (nchar^2 each)
// and their first and second derivatives in the distance. Writes, per site,
// valid (1 when both codes are states), scores (d log prob) and d2
// (d^2 log prob), both 0 at sites that are not valid.
void dpair(int nchar, int L, std::span<const int> codes_i, std::span<const int> codes_j, int nrate,
           std::span<const double> rate_probs, std::span<const double> P, std::span<const double> dP,
           std::span<const double> d2P, std::span<int> valid, std::span<double> scores, std::span<double> d2);

// Covariance from the site terms (npairs x L each, pair-major; scores and
// second derivatives 0 at invalid sites) into dcov (npairs x npairs,
// row-major). flag 0 puts the inverse observed information on the diagonal,
// otherwise the sandwich variance.
void sigma_calc(int L, std::span<const int> site_valid, int npairs, std::span<double> dcov,
                std::span<const double> site_scores, std::span<const double> site_d2, int flag);

// Covariance of all pair distances by per-site scores. seq_codes: n x L,
// taxon-major; pair_pmat etc.: block p*nrate + k (nchar^2 doubles) for pair p
// and rate class k; dcov: npairs x npairs, row-major.
void dnacov(int nchar, int L, int n, std::span<const int> seq_codes, int nrate, std::span<const double> rate_probs,
            std::span<const double> pair_pmat, std::span<const double> pair_dpmat,
            std::span<const double> pair_d2pmat, std::span<double> dcov, int flag);

}  // namespace skolvar
