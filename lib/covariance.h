// Variances and covariance of the ML distances: inverse Fisher information of
// each distance, and covariances from products of cell scores summed over the
// observed site patterns, over pattern probabilities on least-squares
// triplets and quartets, or over pattern probabilities on one tree.
//
// Layouts (see skolvar_fn.h for pair order):
// * Cell (f, g) of pair (i, j): taxon i in state f, taxon j in state g, at
//   f + nchar*g of every per-pair table (pair_counts, score tables).
// * pair_pmat / pair_dpmat: block p*nrate + k is class k of pair p.
// * dcov: npairs x npairs, row-major; dvar: npairs.
// * tree_dmat, dmat: n x n row-major.
//
// A pair without a site where both taxa have a state, or (for the one-tree
// covariance) two pairs without a site valid in all their taxa, has no
// defined variance; these throw InputError naming the taxa.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "common.h"
#include "models.h"

namespace skolvar {

// Variance of one distance, 1 / (n_p x information); the cell scores go to
// `scores` (nchar^2). expected != 0 weights cells by their model
// probability, 0 by their observed frequency.
double dpair_pr(int nchar, int n_p, std::span<const int> counts, std::span<const double> rate_probs,
                std::span<const double> freq, std::span<const double> P, std::span<const double> dP,
                std::span<double> scores, int expected);
// The same variance without the scores.
double dpair_var(int nchar, int n_p, std::span<const int> counts, std::span<const double> rate_probs,
                 std::span<const double> freq, std::span<const double> P, std::span<const double> dP, int expected);

// Variance of every distance at the ML blocks. Both variance vectors throw
// InputError when a variance is not a positive finite number.
void varmldistf(int nchar, int n, std::span<const int> pair_counts, std::span<const int> pair_sites,
                std::span<const double> rate_probs, std::span<const double> freq, std::span<const double> pair_pmat,
                std::span<const double> pair_dpmat, int expected, std::span<double> dvar,
                std::span<const TaxonName> taxon_names);
// Expected-information variance of every distance at the tree's path lengths.
void varmldistf_tree(int nchar, int n, std::span<const int> pair_counts, std::span<const int> pair_sites,
                     const SubstModel& model, std::span<const double> tree_dmat, std::span<double> dvar,
                     std::span<const TaxonName> taxon_names);

// Throws InputError("<source> holds a number that is not finite, for the
// distances A-B and C-D\n") at the first element of dcov (npairs x npairs)
// that is not finite: the weights of every fit, the draws and a written file
// would carry it. source names where the covariance came from.
void require_finite_covariance(int n, std::span<const double> dcov, std::span<const TaxonName> taxon_names,
                               const std::string& source);

// Steps (i, j) to the next pair in pair order; last = n-1.
void new_pair(int last, int& i, int& j);

// Covariance from the observed site patterns.
void dnacov_fr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, std::span<const double> rate_probs, std::span<const double> freq,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names);
// Covariance from pattern probabilities on least-squares triplets and quartets.
void dnacov_pr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, const SubstModel& model, std::span<const double> dmat,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names);
// Covariance for M sites from pattern probabilities on one tree (path lengths
// tree_dmat); M is the fewest valid sites of any pair and pair of pairs.
void dnacov_prtree(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
                   std::span<const int> pair_sites, const SubstModel& model, std::span<const double> tree_dmat,
                   std::span<double> dcov, std::span<const TaxonName> taxon_names);

// Runs the covariance method of cov_mode (0/6 observed patterns, 1/7 one
// tree, 3 least-squares triplets and quartets, 5 per-site scores) and, for
// modes up to 3 and 5, decomposes dcov into dcov_eigvec (eigenvectors as
// columns) and dcov_eigval (descending). With modes 1 and 7 the tree is the
// next one of covtree (may be null: then the neighbour-joining tree of dmat,
// which is left as it was); a covtree that cannot be read throws
// InputError("covtree: <problem>\n").
void covmldistf(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
                std::span<const int> pair_sites, const SubstModel& model, std::span<const double> pair_pmat,
                std::span<const double> pair_dpmat, std::span<const double> pair_d2pmat, std::span<double> dmat,
                int cov_mode, std::FILE* covtree, std::span<TaxonName> taxon_names, std::span<double> dcov,
                std::span<double> dcov_eigvec, std::span<double> dcov_eigval);

// The pattern methods computed the long way, as first written: a search
// through the distinct columns, and full pattern-probability vectors summed
// pattern by pattern. Kept to check the fast versions against.
namespace reference {
void dnacov_fr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, std::span<const double> rate_probs, std::span<const double> freq,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names);
void dnacov_pr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, const SubstModel& model, std::span<const double> dmat,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names);
void dnacov_prtree(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
                   std::span<const int> pair_sites, const SubstModel& model, std::span<const double> tree_dmat,
                   std::span<double> dcov, std::span<const TaxonName> taxon_names);
}  // namespace reference

}  // namespace skolvar
