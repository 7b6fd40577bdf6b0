// Weighting steps shared by the drivers: the covariance of the distances at
// one tree's path lengths, and the division of the distances and of the
// design matrix by the standard deviations of the distances.
#pragma once

#include <span>

#include "run_start.h"

namespace skolvar {

// dcov = the one-tree covariance at tree_path_lengths of tc.
void tree_covariance(const RunStart& rs, const RunData& d, std::span<utreec_join> tc, std::span<double> tree_dmat,
                     std::span<double> dcov);

// tree_dmat (n x n) = the path lengths of tc after the unweighted
// non-negative fit of its lengths to dmat, which writes them into tc (each
// raised to at least 1e-12).
void tree_path_lengths(int n, std::span<const double> dmat, std::span<utreec_join> tc, std::span<double> tree_dmat);

// sd[q] = sqrt(dvar[q]).
void standard_deviations(std::span<const double> dvar, std::span<double> sd);

// yvec = the distances of dmat in pair order, each divided by its sd.
void weighted_distances(int n, std::span<const double> dmat, std::span<const double> sd, std::span<double> yvec);

// Xscal = the npairs x nbranch design Xmat (column-major), row q divided by sd[q].
void weighted_design(int nbranch, std::span<const int> Xmat, std::span<const double> sd, std::span<double> Xscal);

}  // namespace skolvar
