// Neighbour joining (Saitou & Nei 1987).
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Both use and overwrite the lower triangle of the n x n row-major dmat
// (row p, column q for positions p > q); the rest is never touched.
// nj writes the n-1 joins as positions in the shrinking cluster list.
void nj(int n, std::span<double> dmat, std::span<utreec_join> joins);
// The same tree as a tree code, the whole root edge in the root's bl0.
void nju(int n, std::span<double> dmat, std::span<utreec_join> tc);

}  // namespace skolvar
