// Design matrices and least-squares fits of tree branch lengths.
//
// Design matrices: npairs rows by nbranch columns, column-major (pair p,
// column c at p + npairs*c); column c is the edge above node c, an entry is 1
// when that edge separates the pair's two taxa. Least-squares solutions have
// the node_bl layout (entry c = length of the edge above node c).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common.h"
#include "splits.h"

namespace skolvar {

// y[p] = D[j][i] for pair p = (i, j), i < j: the lower triangle of the n x n
// row-major D, in pair order.
void gety(int n, std::span<const double> D, std::span<double> y);

// X (npairs * nbranch ints) = the design matrix of the tree code tc.
void create_Xmat(int n, std::span<const utreec_join> tc, std::span<int> X);
// The same with the caller's membership table (at least (2n-3) * n ints), so
// that a loop over many trees allocates nothing.
void create_Xmat(int n, std::span<const utreec_join> tc, std::span<int> X, std::span<int> member);
void getXmat(std::string_view text, int n, std::span<TaxonName> taxon_names, std::span<int> X);

// The non-zero entries of the rows of the design matrix of tc, made from the
// tree itself in about as many steps as there are such entries (npairs x
// nbranch for the whole matrix): row p (pair order) holds the columns of the
// edges on the path between its taxa, ascending, in
// cols[row_start[p] .. row_start[p + 1]). row_start: npairs + 1 ints.
class DesignRows {
public:
    explicit DesignRows(int n);
    void make(std::span<const utreec_join> tc);
    std::span<const int> row_start() const { return row_start_; }
    std::span<const int> cols() const { return std::span<const int>(cols_).first(std::size_t(row_start_.back())); }

private:
    int n_;
    std::vector<int> row_start_, cols_;
    std::vector<int> order_, lo_, hi_, stack_;  // leaves in tree order; each node's range of them
};

// GLS transform by the eigen system of the covariance (eigvec: P x P
// row-major, eigenvectors in columns, eigval descending): ys[k] = (e_k . y) /
// sqrt(eigval[k]) for k < neig, then copied over y[0..neig).
void scaly_eig(int neig, int P, std::span<const double> eigval, std::span<const double> eigvec, std::span<double> y,
               std::span<double> ys);
// Xs (neig x B, column-major, leading dimension neig): the same transform of
// each column of the design matrix X.
void scalX_eig(int P, int neig, int B, std::span<const int> X, std::span<const double> eigval,
               std::span<const double> eigvec, std::span<double> Xs);
// Straight loops in pair order, kept as the reference for the BLAS versions.
void scaly_eig_ref(int neig, int P, std::span<const double> eigval, std::span<const double> eigvec,
                   std::span<double> y, std::span<double> ys);
void scalX_eig_ref(int P, int neig, int B, std::span<const int> X, std::span<const double> eigval,
                   std::span<const double> eigvec, std::span<double> Xs);

// Non-negative fit; y and A are overwritten. Returns the residual sum of squares.
double gls_eig_opt(int m, int nb, std::span<double> y, std::span<double> A, std::span<double> x);

// Full QR of the m x nc matrix A (m >= nc): Q m x m, R nc x nc, column-major.
void simp_qr(int m, int nc, std::span<const double> A, std::span<double> Q, std::span<double> R);
// Residual sum of squares of the unconstrained fit of y from simp_qr's Q and
// R; with flag non-zero b (nc) gets the solution, else b is not touched.
double lsqr(int m, int nc, int flag, std::span<const double> Q, std::span<const double> R, std::span<const double> y,
            std::span<double> b);
// Thin QR of the m x nc matrix A (m >= nc): Q m x nc (orthonormal columns
// spanning those of A), R nc x nc, column-major. The first nc columns of
// simp_qr's factor, at a fraction of its memory when m is large.
void simp_qr_thin(int m, int nc, std::span<const double> A, std::span<double> Q, std::span<double> R);
// lsqr from simp_qr_thin's Q and R: the residual sum of squares is the
// squared length of the residual vector y - Q Q^T y (not |y|^2 - |Q^T y|^2,
// which loses the digits of a small residual); b as lsqr.
double lsqr_thin(int m, int nc, int flag, std::span<const double> Q, std::span<const double> R,
                 std::span<const double> y, std::span<double> b);

// S ((n-3) x n, row-major): row i is the split of the edge above node n+i,
// 1 on the side of taxon 0.
void X2splits(int n, std::span<const int> X, std::span<int> S);
void Xb2utreec(int n, std::span<const int> X, std::span<const double> x, std::span<utreec_join> tc);

// Scratch of Xb2utreec for one n: the same tree code, built without allocating.
class XbWork {
public:
    explicit XbWork(int n);

private:
    friend void Xb2utreec(int n, std::span<const int> X, std::span<const double> x, std::span<utreec_join> tc,
                          XbWork& work);
    int n_;
    std::size_t words_;
    std::vector<int> S_;                // (n-3) x n split rows
    std::vector<int> order_;            // 0 .. n-4
    std::vector<std::uint64_t> bits_;   // the split rows as bit sets
    std::vector<int> step_row_;         // split row of node n+i
    SplitTreeBuilder builder_;
};
void Xb2utreec(int n, std::span<const int> X, std::span<const double> x, std::span<utreec_join> tc, XbWork& work);
void tree2dmat(int n, std::span<const double> D, std::span<utreec_join> tc, std::span<double> T, double minbl);

// The checks on the number of eigen-components that every driver makes;
// throws InputError with a one-line message.
void check_neig(int neig, int npairs, int nbranch, bool unconstrained);

}  // namespace skolvar
