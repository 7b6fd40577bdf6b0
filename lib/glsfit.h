// GLS fits of many trees against one weighting of the distances, as a tree
// search makes them: the eigen system of the distance covariance, or (with
// every component kept) its Cholesky factor.
//
// A column of the scaled design matrix depends only on the split of its edge
// (Lambda^{-1/2} E^T x over the kept components, or L^-1 x), and so does each
// entry of
// the Gram matrix of two columns. Successive candidates of a search share
// most of their splits, so both are cached, keyed by the split; a fit then
// costs the few new columns and the nb x nb problem. The fit is made on the
// normal equations (Cholesky factor, Lawson & Hanson NNLS on it), the residual
// sum of squares from the residual vector of the neig-row system; where the
// Gram matrix is near singular the full system is fitted instead, as
// nnls_normal and ls_normal do.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common.h"
#include "lsq_normal.h"

namespace skolvar {

class GlsFit {
public:
    // eigval (descending) and eigvec (npairs x npairs row-major, eigenvectors
    // in columns) are read through spans: they must outlive the object and stay
    // unchanged. yscal: the neig scaled distances (copied). capacity: scaled
    // columns kept at most (0: a default from the sizes; at least nbranch+1).
    GlsFit(int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
           std::span<const double> yscal, int capacity = 0);

    // The same fits whitened by the Cholesky factor L of chol_cov (whiten.h):
    // W is that factor turned by invert_factor into the P x P row-major W =
    // L^-T (its upper triangle is read; it must outlive the object and stay
    // unchanged), ys the npairs whitened distances L^-1 y (copied); every
    // component is kept (neig = npairs). A column L^-1 x is then the sum of
    // the rows of W at the pairs the split separates.
    static GlsFit cholesky(int n, std::span<const double> W, std::span<const double> ys, int capacity = 0);

    // Fits the tree of the design matrix Xmat (npairs x nbranch, as made by
    // create_Xmat): non-negative lengths when nneg is 1, unconstrained ones
    // otherwise. Lengths into node_bl (nbranch); returns the residual sum of
    // squares. Allocates nothing on the normal-equations path. A
    // non-negative fit whose statistic would exceed must_beat is skipped as
    // nnls_normal skips it: node_bl is not written and the result is
    // kSkippedFit.
    double fit(std::span<const int> Xmat, int nneg, std::span<double> node_bl, double must_beat = kSkippedFit);

    // The unconstrained statistic of the last non-negative fit given a
    // must_beat on the normal-equations path (NaN before any).
    double lower_bound() const { return lower_; }

    // Bytes that an object for n taxa and neig components holds (capacity as
    // in the constructor), to size how many of them memory allows.
    static std::size_t bytes(int n, int neig, int capacity = 0);

    int capacity() const { return cap_; }
    // Columns computed so far (terminal ones included) and fits made on the
    // full system because the Gram matrix was near singular.
    long columns_made() const { return columns_made_; }
    long full_fits() const { return full_fits_; }

private:
    enum class Weights { eigen, cholesky };
    GlsFit(Weights weights, int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
           std::span<const double> yscal, int capacity);
    int slot_for(std::span<const int> Xmat, int c);
    std::size_t home_of(const std::uint64_t* key) const;  // first table place to probe
    int find(const std::uint64_t* key) const;
    void erase_key(int slot);
    void insert_key(int slot);
    int take_slot();
    void make_column(std::span<const int> Xmat, int c, int slot);
    double gram_entry(int a, int b);
    // The upper triangle of R_ = the Gram matrix of the columns of this fit.
    void fill_gram();
    double residual_ss(std::span<const double> x);
    double full_fit(int nneg, std::span<double> x);

    Weights weights_;
    int n_, P_, B_, neig_, cap_;
    std::size_t words_;
    std::span<const double> eigval_, eigvec_;  // eigen weights; eigvec_ is W with Cholesky ones
    std::vector<double> y_;        // neig scaled distances
    double yy_ = 0.0;              // their sum of squares
    double lower_;
    std::vector<double> inv_sd_;   // neig: 1/sqrt(eigval)

    std::vector<double> cols_;     // cap x neig scaled columns
    std::vector<double> aty_;      // cap: column . y
    std::vector<std::uint64_t> keys_;  // cap x words: taxa cut off from taxon 0
    std::vector<long> stamp_;      // cap: last fit that used the slot
    std::vector<double> gram_;     // cap x cap
    std::vector<char> gram_ok_;    // cap x cap
    std::vector<int> table_;       // open addressing: slot or -1
    std::size_t mask_;
    int next_free_;
    long fit_no_ = 0;
    long columns_made_ = 0, full_fits_ = 0;

    // Per-fit scratch.
    std::vector<std::uint64_t> key_;  // words
    std::vector<int> col_slot_;       // nb
    std::vector<double> R_;           // nb x nb
    std::vector<double> chol_work_;   // 2 nb
    std::vector<double> c_;           // nb
    std::vector<double> w_, zz_;      // nb
    std::vector<int> index_;          // nb
    std::vector<double> r_;           // neig residuals
    std::vector<double> full_;        // neig x nb for the full-system fits
    NormalFitWork full_work_;
};

}  // namespace skolvar
