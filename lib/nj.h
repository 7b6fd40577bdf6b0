// Neighbour joining (Saitou & Nei 1987).
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Both use and overwrite the lower triangle of the n x n row-major dmat.
void nj(int n, std::span<double> dmat, std::span<utreec_join> joins);
void nju(int n, std::span<double> dmat, std::span<utreec_join> tc);

}  // namespace skolvar
