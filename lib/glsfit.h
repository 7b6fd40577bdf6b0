// GLS fits of many trees against one weighting of the distances, as a tree
// search makes them: the eigen system of the distance covariance, or (with
// every component kept) its Cholesky factor.
//
// A column of the scaled design matrix depends only on the split of its edge
// (Lambda^{-1/2} E^T x over the kept components, or L^-1 x), and so does each
// entry of the Gram matrix of two columns. Successive candidates of a search
// share most of their splits, so both are cached, keyed by the split; a fit
// then costs the few new columns and the nb x nb problem. The fit is made on
// the normal equations (Cholesky factor, Lawson & Hanson NNLS on it), the
// residual sum of squares from the residual vector of the neig-row system;
// where the Gram matrix is near singular the full system is fitted instead,
// as nnls_normal and ls_normal do.
//
// The caches can serve the fits of several threads at once (share()): the
// candidates that a search fits side by side share their new splits, which
// are then made once, and each thread sees every column made so far. A
// cached value is the same whichever thread made it, so no fit depends on
// the number of threads.
#pragma once

#include <cstdint>
#include <memory>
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
    // columns kept at most (0: a default from the sizes and workers). workers:
    // how many fits will use the caches at the same time (this one and those
    // of share()); the capacity is raised to what they need.
    GlsFit(int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
           std::span<const double> yscal, int capacity = 0, int workers = 1);

    // The same fits whitened by the Cholesky factor L of chol_cov (whiten.h):
    // W is that factor turned by invert_factor into the P x P row-major W =
    // L^-T (its upper triangle is read; it must outlive the object and stay
    // unchanged), ys the npairs whitened distances L^-1 y (copied); every
    // component is kept (neig = npairs). A column L^-1 x is then the sum of
    // the rows of W at the pairs the split separates.
    static GlsFit cholesky(int n, std::span<const double> W, std::span<const double> ys, int capacity = 0,
                           int workers = 1);

    // Another fit on the same weights and caches, with its own scratch, for
    // another thread; at most `workers` of them may fit at the same time.
    GlsFit share() const;

    GlsFit(GlsFit&&) noexcept;
    GlsFit& operator=(GlsFit&&) noexcept;
    ~GlsFit();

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

    // Bytes of the caches for n taxa, neig components and that many workers
    // (capacity as in the constructor), made once, and of each fit's own
    // scratch, to size how many workers memory allows.
    static std::size_t bytes(int n, int neig, int capacity = 0, int workers = 1);
    static std::size_t workspace_bytes(int n, int neig);

    int capacity() const;
    // Columns computed so far (terminal ones included) and fits made on the
    // full system because the Gram matrix was near singular, by all the fits
    // that share the caches.
    long columns_made() const;
    long full_fits() const;

private:
    struct Store;
    explicit GlsFit(std::shared_ptr<Store> store);
    void claim_columns(std::span<const int> Xmat);
    void fill_gram();
    double residual_ss(std::span<const double> x);
    double full_fit(int nneg, std::span<double> x);

    std::shared_ptr<Store> store_;
    double lower_;

    // Per-fit scratch.
    std::vector<std::uint64_t> keys_;  // nb x words: the split of each column
    std::vector<int> col_slot_;        // nb
    std::vector<int> made_;            // columns this fit makes: column index
    std::vector<double> R_;            // nb x nb
    std::vector<double> chol_work_;    // 2 nb
    std::vector<double> c_;            // nb
    std::vector<double> w_, zz_;       // nb
    std::vector<int> index_;           // nb
    std::vector<double> r_;            // neig residuals
    std::vector<double> full_;         // neig x nb for the full-system fits
    std::vector<std::size_t> waiting_; // Gram entries another fit is making
    NormalFitWork full_work_;
};

}  // namespace skolvar
