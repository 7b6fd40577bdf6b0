// The tree search shared by skolvarfit and brantockfit: the start tree, the
// loop that drives the SPR search with the program's own fit, and the result
// lines.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "run_progress.h"
#include "run_start.h"

namespace skolvar {

// The start tree: the first tree of the tree file when one was given, else
// the neighbour-joining tree of the distances (built on a copy, so dmat is
// left for the fits).
void search_start_tree(RunData& d, int n, std::span<utreec_join> tc);

// The search loop with the program's fit (see spr_run), reporting its
// progress on the status line.
int run_search(int n, int ntrees, std::vector<utreec_join>& tree_block, std::vector<double>& stats, int nslots,
               const SprFit& fit, Progress& progress);

// Keeps the first count trees of the search's result whose statistic and
// lengths are finite (candidates without usable weights have none), in order,
// noting on standard error how many were dropped; returns how many are kept.
// Throws InputError("<fit>: ...") when trees were asked for and none is left:
// the fit of the best tree itself gave no number.
int keep_finite_results(int n, int count, std::vector<utreec_join>& trees, std::vector<double>& stats,
                        const std::string& fit);

// One line per tree: "%f %f " (statistic and chi-square p-value with df
// degrees of freedom), "%s " (the Newick text) and a line end.
void print_search_results(int n, int count, int df, std::span<const utreec_join> trees,
                          std::span<const double> stats, std::span<const TaxonName> taxon_names);

}  // namespace skolvar
