// Splits of trees and the deterministic construction of a tree code from a
// set of splits held in a split pool.
#pragma once

#include <span>
#include <vector>

#include "common.h"

namespace skolvar {

void split_leading1(int n, std::span<int> v);
// Row i of out ((n-3) x n) is the split of the edge above node n+i.
void utreec2splits(int n, std::span<const utreec_join> tc, std::span<int> out);
int ivsame(int n, std::span<const int> a, std::span<const int> b);
// Index of v in the pool (row-major, count rows in use); appends it when new.
// The pool grows as needed.
int up_usplitr(int n, int& count, std::span<const int> v, std::vector<int>& pool);

// Builds the tree of the n-3 selected pool rows (m rows in use) with every
// length 0.1, or with lengths from bl (entry t for taxon t, n+j for pool row j).
void splits2tree_nobp(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<utreec_join> tc);
void splits2tree_bl(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<const double> bl,
                    std::span<utreec_join> tc);

}  // namespace skolvar
