/*
 * Prepares the weighted least-squares problem that the drivers solve. Distances and design rows
 * are divided by the same standard deviations, so an ordinary squared residual of the scaled
 * system is already divided by its variance. The variances must therefore be positive, and both
 * scalings must be redone whenever they change.
 */
#include "run_fit.h"

#include <cmath>

#include "covariance.h"

namespace skolvar {

namespace {
// The least a refitted length becomes before its path lengths are taken.
constexpr double kMinBl = 1e-12;
}  // namespace

void tree_path_lengths(int n, std::span<const double> dmat, std::span<utreec_join> tc, std::span<double> tree_dmat) {
    tree2dmat(n, dmat, tc, tree_dmat, kMinBl);
}

void tree_covariance(const RunStart& rs, const RunData& d, std::span<utreec_join> tc, std::span<double> tree_dmat,
                     std::span<double> dcov) {
    // The path lengths come first because the covariance is evaluated at them; the refit also
    // leaves new edge lengths in tc.
    const PairData& pd = d.pairs;
    tree_path_lengths(rs.n, pd.dmat, tc, tree_dmat);
    dnacov_prtree(d.model.nchar, rs.L, rs.n, d.seq_codes, pd.pair_counts, pd.pair_sites, d.model, tree_dmat, dcov,
                  d.taxon_names);
}

void standard_deviations(std::span<const double> dvar, std::span<double> sd) {
    SKV_ASSERT(sd.size() >= dvar.size());
    for (std::size_t q = 0; q < dvar.size(); ++q) sd[q] = std::sqrt(dvar[q]);
}

void weighted_distances(int n, std::span<const double> dmat, std::span<const double> sd, std::span<double> yvec) {
    gety(n, dmat, yvec);
    // The number of pairs comes from sd, so yvec must hold at least that many.
    for (std::size_t q = 0; q < sd.size(); ++q) yvec[q] /= sd[q];
}

void weighted_design(int nbranch, std::span<const int> Xmat, std::span<const double> sd, std::span<double> Xscal) {
    const std::size_t P = sd.size(), B = static_cast<std::size_t>(nbranch);
    SKV_ASSERT(Xmat.size() >= P * B && Xscal.size() >= P * B);
    // One column per edge: with P = 6, pair 2 of edge 1 is entry 8.
    for (std::size_t c = 0; c < B; ++c)
        for (std::size_t q = 0; q < P; ++q) Xscal[q + P * c] = static_cast<double>(Xmat[q + P * c]) / sd[q];
}

}  // namespace skolvar
