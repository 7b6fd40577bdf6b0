// Symmetric eigen decomposition (Householder tridiagonalisation, implicit QL,
// descending sort), after Numerical Recipes tred2/tqli/eigsrt.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// A: n x n row-major, lower triangle read; on return its columns are the unit
// eigenvectors. d: eigenvalues, descending. e: n doubles of work space.
// Returns 0, or -1 when some eigenvalue did not converge in 30 iterations.
int eigenRealSym(std::span<double> A, int n, std::span<double> d, std::span<double> e);
void HouseholderRealSym(std::span<double> A, int n, std::span<double> d, std::span<double> e);
int EigenTridagQLImplicit(std::span<double> d, std::span<double> e, int n, std::span<double> Z);
void EigenSort(std::span<double> d, std::span<double> Z, int n);

}  // namespace skolvar
