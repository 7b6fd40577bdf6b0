/*
 * Turns the distances of a run into weighted least-squares input. A covariance is built either
 * once by the method that probwt selects, or at the path lengths of one tree, whose branch lengths
 * are refitted first. GlsWeights overwrites that matrix with a factor or eigenvectors and applies
 * it to the distances and the design matrix, so both belong between the same make and any
 * invert_factor. The functions at the end weight by standard deviations alone and need no matrix.
 */
#include "run_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "covariance.h"
#include "lsq.h"
#include "sitecov.h"

namespace skolvar {

namespace {
// The least a refitted length becomes before its path lengths are taken.
constexpr double kMinBl = 1e-12;
}  // namespace

void tree_path_lengths(int n, std::span<const double> dmat, std::span<utreec_join> tc, std::span<double> tree_dmat) {
    tree2dmat(n, dmat, tc, tree_dmat, kMinBl);
}

void tree_covariance(const RunStart& rs, const RunData& d, std::span<utreec_join> tc, std::span<double> tree_dmat,
                     std::span<double> dcov) {
    const PairData& pd = d.pairs;
    // Must come first: it fills tree_dmat, which dnacov_prtree reads, and leaves the refitted
    // lengths in tc for the caller.
    tree_path_lengths(rs.n, pd.dmat, tc, tree_dmat);
    dnacov_prtree(d.model.nchar, rs.L, rs.n, d.seq_codes, pd.pair_counts, pd.pair_sites, d.model, tree_dmat, dcov,
                  d.taxon_names);
}

void single_covariance(const RunStart& rs, RunData& d, std::span<double> dcov) {
    const PairData& pd = d.pairs;
    const SubstModel& m = d.model;
    switch (rs.ctl.probwt) {
        case 0:
        case 1:
            // Methods 6 and 7 compute as 0 and 1 and leave the eigen arrays
            // alone. Method 1 reads the tree of covtree.
            naming_text_inputs(rs, [&] {
                // dmat goes in through d, not through the const view pd, so the callee receives it
                // as mutable; this is why d is not const here.
                covmldistf(m.nchar, rs.L, rs.n, d.seq_codes, pd.pair_counts, pd.pair_sites, m, pd.pair_pmat,
                           pd.pair_dpmat, pd.pair_d2pmat, d.pairs.dmat, rs.ctl.probwt + 6, rs.ctl.covtree.get(),
                           d.taxon_names, dcov, {}, {});
            });
            break;
        case 3:
            dnacov_pr(m.nchar, rs.L, rs.n, d.seq_codes, pd.pair_counts, pd.pair_sites, m, pd.dmat, pd.pair_pmat,
                      pd.pair_dpmat, dcov, d.taxon_names);
            break;
        case 5:
            dnacov(m.nchar, rs.L, rs.n, d.seq_codes, m.nrate(), m.rate_probs, pd.pair_pmat, pd.pair_dpmat,
                   pd.pair_d2pmat, dcov, 0);
            break;
        default:
            // Other values, such as 2 or 4, have no single covariance here, so callers must branch
            // on probwt before calling.
            SKV_ASSERT(false);
    }
}

std::string single_covariance_source(const RunStart& rs, int method) {
    const CtlParams& p = rs.ctl;
    // A covfile overrides the method, so this test has to precede the switch.
    if (p.covfile) return "covariance of the distances read from covfile " + p.covfile_path;
    switch (method) {
        case 0:
        case 6: return "covariance of the distances from the observed site patterns";
        case 1:
        case 7:
            return p.covtree ? "covariance of the distances on the tree of covtree " + p.covtree_path
                             : std::string("covariance of the distances on the neighbour-joining tree");
        case 3: return "covariance of the distances from least-squares triplets and quartets";
        case 5: return "covariance of the distances from the per-site scores";
        default: break;
    }
    return "covariance of the distances";
}

std::string tree_covariance_source(const std::string& tree) {
    return "covariance of the distances on " + tree + " at its least-squares lengths";
}

// NaN and both infinities fail; with no records the statistic alone decides.
bool finite_result(double stat, std::span<const utreec_join> tc) {
    if (!std::isfinite(stat)) return false;
    return std::all_of(tc.begin(), tc.end(),
                       [](const utreec_join& r) { return std::isfinite(r.bl0) && std::isfinite(r.bl1); });
}

// For n = 5 there are 10 pairs and 7 branches. P_ is declared before eigval_ and chol_work_, so it
// is already set when it sizes them.
GlsWeights::GlsWeights(int n, int neig)
    : n_(n), P_(n * (n - 1) / 2), B_(2 * n - 3), neig_(neig), eigval_(static_cast<std::size_t>(P_)), chol_work_(P_) {
    SKV_ASSERT(neig >= 1 && neig <= P_);
}

void GlsWeights::make(std::span<double> C) {
    SKV_ASSERT(C.size() >= static_cast<std::size_t>(P_) * static_cast<std::size_t>(P_));
    C_ = C;
    inverted_ = false;
    // With fewer than P_ components kept, chol_cov is not called at all. After a rejection the
    // eigen route below continues from the same C.
    factored_ = neig_ == P_ && chol_cov(C, P_, chol_work_);
    if (factored_) return;
    // An undefined entry leaves no eigen system to find (LAPACK would refuse
    // it): every eigenvalue undefined, so the check reports the first one and
    // a statistic made with them is undefined.
    const std::size_t PP = static_cast<std::size_t>(P_) * static_cast<std::size_t>(P_);
    if (!std::all_of(C.begin(), C.begin() + static_cast<std::ptrdiff_t>(PP), [](double v) { return std::isfinite(v); })) {
        std::fill(eigval_.begin(), eigval_.end(), std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // Built once and reused by later calls, so an object that stays on the factor route never
    // allocates it.
    if (!eig_work_) eig_work_.emplace(P_);
    eigen_sym_fast(C, P_, eigval_, *eig_work_);
}

void GlsWeights::invert_factor() {
    SKV_ASSERT(factored_ && !inverted_);
    // The qualifier is needed: inside the class the plain name would find this member instead of
    // the free function.
    skolvar::invert_factor(P_, C_);
    inverted_ = true;
}

// factored_ implies neig_ == P_, so ys gets neig_ values on both routes.
void GlsWeights::weigh_y(std::span<const double> dmat, std::span<double> yvec, std::span<double> ys) const {
    SKV_ASSERT(!inverted_);
    gety(n_, dmat, yvec);
    if (factored_)
        whiten_y(P_, C_, yvec, ys);
    else
        scaly_eig(neig_, P_, eigval_, C_, yvec, ys);
}

void GlsWeights::weigh_X(std::span<const int> Xmat, std::span<double> Xs) const {
    SKV_ASSERT(!inverted_);
    if (factored_)
        whiten_X(P_, B_, C_, Xmat, Xs);
    else
        scalX_eig(P_, neig_, B_, Xmat, eigval_, C_, Xs);
}

// A zero variance gives 0 and a negative one NaN, and dividing by either yields no finite number.
void standard_deviations(std::span<const double> dvar, std::span<double> sd) {
    SKV_ASSERT(sd.size() >= dvar.size());
    for (std::size_t q = 0; q < dvar.size(); ++q) sd[q] = std::sqrt(dvar[q]);
}

void weighted_distances(int n, std::span<const double> dmat, std::span<const double> sd, std::span<double> yvec) {
    gety(n, dmat, yvec);
    for (std::size_t q = 0; q < sd.size(); ++q) yvec[q] /= sd[q];
}

// The length of sd is also the column stride, so it must hold exactly one entry per pair. With P =
// 3, row 2 of column 1 is element 5; an entry of 1 with sd 0.5 becomes 2.
void weighted_design(int nbranch, std::span<const int> Xmat, std::span<const double> sd, std::span<double> Xscal) {
    const std::size_t P = sd.size(), B = static_cast<std::size_t>(nbranch);
    SKV_ASSERT(Xmat.size() >= P * B && Xscal.size() >= P * B);
    for (std::size_t c = 0; c < B; ++c)
        for (std::size_t q = 0; q < P; ++q) Xscal[q + P * c] = static_cast<double>(Xmat[q + P * c]) / sd[q];
}

}  // namespace skolvar
