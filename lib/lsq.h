// Design matrices and least-squares fits of tree branch lengths.
#pragma once

#include <span>
#include <string_view>

#include "common.h"

namespace skolvar {

void gety(int n, std::span<const double> D, std::span<double> y);
void create_Xmat(int n, std::span<const utreec_join> tc, std::span<int> X);
void getXmat(std::string_view text, int n, std::span<TaxonName> taxon_names, std::span<int> X);
void scaly_eig(int neig, int P, std::span<const double> eigval, std::span<const double> eigvec, std::span<double> y,
               std::span<double> ys);
void scalX_eig(int P, int neig, int B, std::span<const int> X, std::span<const double> eigval,
               std::span<const double> eigvec, std::span<double> Xs);
// Non-negative fit; y and A are overwritten. Returns the residual sum of squares.
double gls_eig_opt(int m, int nb, std::span<double> y, std::span<double> A, std::span<double> x);
void simp_qr(int m, int nc, std::span<const double> A, std::span<double> Q, std::span<double> R);
double lsqr(int m, int nc, int flag, std::span<const double> Q, std::span<const double> R, std::span<const double> y,
            std::span<double> b);
void X2splits(int n, std::span<const int> X, std::span<int> S);
void Xb2utreec(int n, std::span<const int> X, std::span<const double> x, std::span<utreec_join> tc);
void tree2dmat(int n, std::span<const double> D, std::span<utreec_join> tc, std::span<double> T, double minbl);

}  // namespace skolvar
