// Weighting steps shared by the drivers: the covariance of the distances at
// one tree's path lengths, and the division of the distances and of the
// design matrix by the standard deviations of the distances.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lapack.h"
#include "run_start.h"
#include "whiten.h"

namespace skolvar {

// dcov = the one-tree covariance at tree_path_lengths of tc.
void tree_covariance(const RunStart& rs, const RunData& d, std::span<utreec_join> tc, std::span<double> tree_dmat,
                     std::span<double> dcov);

// tree_dmat (n x n) = the path lengths of tc after the unweighted
// non-negative fit of its lengths to dmat, which writes them into tc (each
// raised to at least 1e-12).
void tree_path_lengths(int n, std::span<const double> dmat, std::span<utreec_join> tc, std::span<double> tree_dmat);

// dcov = the one covariance of method probwt (0, 1, 3 or 5), without its
// eigen decomposition; method 1 reads the first tree of covtree when given.
void single_covariance(const RunStart& rs, RunData& d, std::span<double> dcov);

// Where the one covariance of a run comes from, for messages: the covfile
// when one is read, else the method (probwt 0, 1, 3, 5; simwt 6, 7).
std::string single_covariance_source(const RunStart& rs, int method);
// The same for the covariance made at one tree's least-squares lengths;
// tree names it ("tree 3", "the start tree").
std::string tree_covariance_source(const std::string& tree);

// True when every length of the tree code and the statistic are finite
// numbers: the only results the programs print.
bool finite_result(double stat, std::span<const utreec_join> tc);

// The GLS weights of one covariance of the P distances with neig components
// kept. When every component is kept they are the Cholesky factor, unless
// chol_cov rejects the covariance; otherwise (and then) its eigen
// decomposition, as the reference transform scaly_eig / scalX_eig makes it.
// Either way the weighted system has neig rows and the same statistic and
// fitted lengths to rounding. The covariance is consumed: its matrix becomes
// the factor or the eigenvectors, so one run needs only one P x P matrix.
class GlsWeights {
public:
    GlsWeights(int n, int neig);

    // Weights from the covariance C (P x P, row-major), which becomes the
    // factor or the eigenvectors and must stay alive with them.
    void make(std::span<double> C);
    // True on the factor route; false on the decomposition route, whose
    // eigenvalues the caller checks (check_kept_eigenvalues).
    bool factored() const { return factored_; }
    std::span<const double> eigval() const { return eigval_; }
    std::span<const double> matrix() const { return C_; }

    // On the factor route, turns the factor into the rows of L^-T that
    // GlsFit::cholesky reads (invert_factor); weigh_y and weigh_X are not to
    // be used afterwards.
    void invert_factor();

    // ys (neig) = the weighted distances of dmat; yvec: P doubles of scratch.
    void weigh_y(std::span<const double> dmat, std::span<double> yvec, std::span<double> ys) const;
    // Xs (neig x nbranch, column-major, leading dimension neig) = the weighted
    // design matrix Xmat (npairs x nbranch).
    void weigh_X(std::span<const int> Xmat, std::span<double> Xs) const;

private:
    int n_, P_, B_, neig_;
    bool factored_ = false, inverted_ = false;
    std::span<double> C_;
    std::vector<double> eigval_;
    CholWork chol_work_;
    std::optional<SymEigWork> eig_work_;  // made at the first decomposition
};

// sd[q] = sqrt(dvar[q]).
void standard_deviations(std::span<const double> dvar, std::span<double> sd);

// yvec = the distances of dmat in pair order, each divided by its sd.
void weighted_distances(int n, std::span<const double> dmat, std::span<const double> sd, std::span<double> yvec);

// Xscal = the npairs x nbranch design Xmat (column-major), row q divided by sd[q].
void weighted_design(int nbranch, std::span<const int> Xmat, std::span<const double> sd, std::span<double> Xscal);

}  // namespace skolvar
