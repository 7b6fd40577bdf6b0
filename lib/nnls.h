// Non-negative least squares: Lawson & Hanson (1974), Solving Least Squares
// Problems, ch. 23, the active-set algorithm NNLS.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Minimises ||A x - b|| subject to x >= 0. A: m x n column-major with leading
// dimension mda (mda >= m), b: m; both are overwritten by their orthogonal
// transforms. x: n (out), rnorm: the residual norm at x (out); w: n, zz: m
// and index: n are work space. Returns 1 on success, 2 for bad dimensions (nothing is written),
// 3 when the cap of 3n iterations was reached: a notice is printed and the
// current solution returned.
int nnls(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<double> x, double& rnorm,
         std::span<double> w, std::span<double> zz, std::span<int> index);

namespace detail {
// nnls with its iteration cap given, so the capped path can be exercised.
int nnls_capped(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<double> x, double& rnorm,
                std::span<double> w, std::span<double> zz, std::span<int> index, int max_iter);
}  // namespace detail

}  // namespace skolvar
