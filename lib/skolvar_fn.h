// skolvar_fn.h: the analysis library behind skolvar, brantock, skolvarfit and
// brantockfit (distance-based phylogenetics by generalized and weighted least
// squares).
//
// Concepts and conventions shared by every module:
//
// * Taxa are numbered 0..n-1 in the order of the alignment; the number is the
//   slot of the taxon's 10-character name in `taxon_names`.
// * Pair order: the n(n-1)/2 pairs (i, j), i < j, are listed (0,1), (0,2) ...
//   (0,n-1), (1,2) ... (n-2,n-1); pair (i, j) is at pair_index(i, j, n).
//   Every vector or matrix over pairs (distances, variances, covariance,
//   design-matrix rows) uses this order.
// * Tree code (`utreec`): n-1 `utreec_join` records of four doubles (child0,
//   child1, bl0, bl1). Record k creates node n+k; node ids 0..n-1 are taxa;
//   children have smaller ids than their parent; the last record is the root
//   (node 2n-2), whose child1 is node 2n-3; the two root edges together are
//   one edge of the unrooted tree, listed under the root's child0.
// * Edge vectors (`node_bl`, design-matrix columns): 2n-3 entries indexed by
//   node id 0..2n-4, the edge above each node.
// * Design matrices are column-major with the number of rows as leading
//   dimension (pair p, column c at p + npairs*c), as LAPACK and NNLS expect.
// * Distance matrices, the covariance of the distances (`dcov`), its
//   eigenvector matrix (eigenvectors are columns) and simulated vectors are
//   row-major.
// * Transition blocks (`pmat`): nchar x nchar doubles, P(i -> j) at
//   i + nchar*j (from-state fastest); derivative blocks share the layout.
//   Joint state counts of a pair put the lower-index taxon's state fastest.
// * Errors: the library never prints (the NNLS notice apart) and never exits.
//   It throws InputError (the exact text to print, status 1) or
//   NumericalError (printed as "\nError: %s.\n", status -1).
#pragma once

#include "common.h"
#include "settings.h"
#include "seqio.h"
#include "stats.h"
#include "eigen.h"
#include "models.h"
#include "mldist.h"
#include "treecode.h"
#include "newick.h"
#include "nj.h"
#include "splits.h"
#include "lsq.h"
#include "nnls.h"
#include "patterns.h"
#include "covariance.h"
#include "sitecov.h"
#include "covfile.h"
#include "rng.h"
#include "sim.h"
#include "spr.h"
