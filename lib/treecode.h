// Tree code operations: conversions between the neighbour-joining join list,
// tree codes and edge-length vectors, and path lengths read off a tree code.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Turns an `nj_join` list (positions in the shrinking cluster list) into a
// tree code of n-1 records with node ids.
void ou2nu(int n, std::span<const utreec_join> nj_list, std::span<utreec_join> tc);

// Edge lengths of a tree code into `node_bl` (2n-3 entries by node id; the
// root's child0 gets the whole root edge).
void utreec2bl(int n, std::span<const utreec_join> tc, std::span<double> node_bl);

// Writes `node_bl` back into the lengths of a tree code whose ids are set.
void bl2utreec(int n, std::span<const double> node_bl, std::span<utreec_join> tc);

// Path length between nodes a and b.
double utreecdpair(int a, int b, int n, std::span<const utreec_join> tc);

// All leaf-to-leaf path lengths, n x n row-major.
void utreec2dmat(int n, std::span<const utreec_join> tc, std::span<double> tree_dmat);

}  // namespace skolvar
